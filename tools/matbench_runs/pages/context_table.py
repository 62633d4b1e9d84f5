"""What every kind of page says of where and how a measurement ran: the
machine in a line, and the provenance of each program (its build type,
compiler, flags, revision and SHA-256) in a table, under the label that
tells the programs shown apart."""
import json

from .html import element, html_table, join
from ..files import provenance
from ..files.elf import short_name
from ..documents import tables

PROVENANCE_HEADINGS = ("program", "binary", "build type", "compiler", "flags", "kernel flags",
                       "target", "revision", "SHA-256")
UNKNOWN = "unknown"


def value_text(value):
    """A value of a file as text: a text as it is, anything else as JSON."""
    if value is None:
        return UNKNOWN
    return value if isinstance(value, str) else json.dumps(value)


def build_of(context):
    """The build description of a program's context where it has every
    field as text (another machine may have written anything), else None."""
    build = context.get("build")
    if not isinstance(build, dict) or not all(isinstance(build.get(key), str)
                                              for key in provenance.KEYS):
        return None
    return build


def compiler_of(context):
    """The compiler its comment names, shortened; None where unknown."""
    compiler = context.get("compiler")
    return short_name(compiler) if isinstance(compiler, str) and compiler else None


def build_labels(named):
    """The label of each (name, program's context): name, build type and
    compiler, and what else tells the builds shown apart."""
    return provenance.program_label([(name, build_of(context), compiler_of(context))
                                     for name, context in named])


def machine_paragraph(context):
    """The machine and the time of a measurement, in a paragraph."""
    return element("p", element("strong", "machine: "), tables.machine_line(context),
                   f"; began {value_text(context.get('date'))}")


def provenance_table(labelled):
    """A row per (label, program's context): how the program was built."""
    rows = []
    for label, context in labelled:
        build = context.get("build") if isinstance(context.get("build"), dict) else {}
        rows.append([label, value_text(context.get("binary")), value_text(build.get("build_type")),
                     value_text(build.get("compiler") or context.get("compiler")),
                     value_text(build.get("flags")), value_text(build.get("kernel_flags")),
                     value_text(build.get("target")), value_text(build.get("revision")),
                     element("code", value_text(context.get("binary_sha256")))])
    return join([element("h3", "Provenance"), html_table(PROVENANCE_HEADINGS, rows)])


def warnings_list(found):
    """The warnings as a list under a heading; nothing without any."""
    if not found:
        return join([])
    return join([element("h3", "Warnings"),
                 element("ul", *(element("li", value_text(line)) for line in found),
                         class_="warnings")])
