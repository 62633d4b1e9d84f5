"""The JSON decoder of every file the tool reads back: a file from another
machine holds only what the readers and the stores can keep. NaN and
Infinity, a number past a float's range, a whole number past 64 bits (what
a database keeps) and a lone surrogate (valid JSON, no character) each make
the file damaged, said in one line, before any reader sees it."""
import json
import math
import re

# The whole numbers that SQLite and PostgreSQL keep: signed 64 bits.
LOWEST_WHOLE = -(1 << 63)
HIGHEST_WHOLE = (1 << 63) - 1
# Digits of the largest such number, with a sign: longer text is past it
# and is not converted at all.
MAX_WHOLE_CHARS = 20
# A number is named in a refusal this far.
MAX_SHOWN_NUMBER = 24
# The escape of a surrogate, paired or not: only a file that has one is
# searched for a lone one.
SURROGATE_ESCAPE = re.compile(r"\\u[dD][89a-fA-F][0-9a-fA-F]{2}")


class Damage(Exception):
    """What makes a series file unusable, in words."""


def shown_number(text):
    """A number's text as a refusal names it: its start where it is long."""
    return text if len(text) <= MAX_SHOWN_NUMBER else f"{text[:MAX_SHOWN_NUMBER]}..."


def refuse_constant(name):
    """NaN and Infinity, which Python writes and reads unless told not to."""
    raise Damage(f"{name} is not a number JSON allows")


def whole_number(text):
    """A JSON integer that a database keeps."""
    value = int(text) if len(text) <= MAX_WHOLE_CHARS else None
    if value is None or not LOWEST_WHOLE <= value <= HIGHEST_WHOLE:
        raise Damage(f"the whole number {shown_number(text)} is past 64 bits")
    return value


def real_number(text):
    """A JSON number with a fraction or exponent, finite as a float."""
    value = float(text)
    if not math.isfinite(value):
        raise Damage(f"the number {shown_number(text)} is past the range of a float")
    return value


# The reader of every file, made once: json.loads makes a decoder for each
# file it is given hooks for, a third of the time it takes to read a series.
DECODER = json.JSONDecoder(parse_constant=refuse_constant, parse_int=whole_number,
                           parse_float=real_number)


def check_strings(document):
    """Raise Damage at a string (a key too) that holds a lone surrogate."""
    waiting = [document]
    while waiting:
        value = waiting.pop()
        if isinstance(value, dict):
            waiting.extend(value)
            waiting.extend(value.values())
        elif isinstance(value, list):
            waiting.extend(value)
        elif isinstance(value, str) and not value.isascii():
            try:
                value.encode("utf-8")
            except UnicodeEncodeError:
                raise Damage("a string holds a lone surrogate, which is no character") from None


def decode(data):
    """The JSON document of a file's bytes. Damage where it holds what no
    reader keeps; ValueError where it is not JSON in UTF-8; RecursionError
    where it is nested too deeply."""
    text = data.decode("utf-8")
    document = DECODER.decode(text)
    if SURROGATE_ESCAPE.search(text):
        check_strings(document)
    return document
