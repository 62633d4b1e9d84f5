"""The JSON decoder of every file the tool reads back: a file from another
machine holds only what the readers and the stores can keep. NaN and
Infinity, a number past a float's range, a whole number past 64 bits (what
a database keeps) and a lone surrogate (valid JSON, no character) each make
the file damaged, said in one line, before any reader sees it. A file that
is no JSON is told from one cut short: JSON that ends early, as a copy or a
write stopped part way leaves it."""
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
# What the decoder stops at when the text ends in the middle of a value: a
# literal or a number's sign begun, a number's fraction or exponent begun,
# a string's escape begun; and its words for a string or escape left open.
BEGUN_VALUE = re.compile(r"t(?:ru?)?|f(?:a(?:ls?)?)?|n(?:ul?)?|-")
BEGUN_NUMBER = re.compile(r"[.eE][-+]?")
BEGUN_ESCAPE = re.compile(r"u[0-9a-fA-F]{0,4}")
UNTERMINATED = "Unterminated string"
BAD_ESCAPE = "Invalid \\uXXXX escape"


class Damage(Exception):
    """What makes a series file unusable, in words."""


class NotJson(ValueError):
    """A file that is no JSON, or JSON cut short: its words follow the
    file's name ('is cut short: ...')."""


def ends_early(text, error):
    """Whether the decoder's error is that of JSON that ends early: it
    stopped at the end of the text, in a string, or in a value begun
    there."""
    if error.msg.startswith(UNTERMINATED):
        return True
    rest = text[error.pos:].rstrip()
    if error.msg.startswith(BAD_ESCAPE):
        return BEGUN_ESCAPE.fullmatch(rest) is not None
    if not rest or BEGUN_VALUE.fullmatch(rest):
        return True
    return BEGUN_NUMBER.fullmatch(rest) is not None and text[error.pos - 1:error.pos].isdigit()


def not_json(data, text, error):
    """NotJson for a file's bytes that did not decode, with its words."""
    if not data.strip():
        return NotJson("is empty, not a JSON file")
    cut = (isinstance(error, UnicodeDecodeError) and error.end == len(data)
           and error.reason == "unexpected end of data") \
        or (isinstance(error, json.JSONDecodeError) and ends_early(text, error))
    return NotJson("is cut short: its JSON ends early" if cut else "is not a JSON file")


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
    reader keeps; NotJson where it is not JSON in UTF-8 or is cut short;
    RecursionError where it is nested too deeply."""
    text = ""
    try:
        text = data.decode("utf-8")
        document = DECODER.decode(text)
    except ValueError as error:
        raise not_json(data, text, error) from None
    if SURROGATE_ESCAPE.search(text):
        check_strings(document)
    return document
