"""The sections of a page of the tool's files, in the order given: every
series together (labelled so that they tell apart, and compared), each
other file a section of its own, then the store's history; and the page's
title, of the kinds it shows. The ids of pictures' elements come from their
place in the page, never from a file. Every text of a file is shown as
one printable line, in the tables and the pictures alike."""
from ..text import printable
from . import (curve_page, fleet_page, history_page, inputs, interleaved_page, limits_page,
               series_page)
from .page import page

KIND_WORDS = {inputs.SERIES: "series", inputs.INTERLEAVED: "interleaved run",
              inputs.SCALE: "scaling curve", inputs.FLEET: "fleet", inputs.LIMITS: "limits",
              "history": "history"}
OTHERS = {inputs.INTERLEAVED: interleaved_page.sections, inputs.SCALE: curve_page.sections,
          inputs.FLEET: fleet_page.sections, inputs.LIMITS: limits_page.sections}


def sections(given, history_lines=None, alpha=None, where=None):
    """The sections of (name, kind, document) of each input and of the
    history's lines (a list, or None for none), which came from `where`."""
    given = [(printable.line(name), kind, printable.texts(document))
             for name, kind, document in given]
    named = [(name, document) for name, kind, document in given if kind == inputs.SERIES]
    found = []
    if named:
        with inputs.shown_whole(", ".join(name for name, _ in named)):
            found = series_page.sections(named, "p0-")
    for position, (name, kind, document) in enumerate(given, 1):
        if kind != inputs.SERIES:
            with inputs.shown_whole(name):
                found += OTHERS[kind](name, document, f"p{position}")
    if history_lines is not None:
        found += history_page.sections(history_lines, alpha, where, "h")
    return found


def title(given, history_lines=None):
    """'matbench-runs: series, fleet', of the kinds shown in their order."""
    kinds = [kind for _, kind, _ in given] + (["history"] if history_lines is not None else [])
    return "matbench-runs: " + ", ".join(dict.fromkeys(KIND_WORDS[kind] for kind in kinds))


def html(given, history_lines=None, alpha=None, where=None):
    """The whole page of the inputs and the history."""
    return page(title(given, history_lines), sections(given, history_lines, alpha, where))
