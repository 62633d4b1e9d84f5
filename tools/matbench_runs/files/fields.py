"""The fields of a JSON document read from a file, checked for their kinds
as they are used: another machine may have written anything."""
import math

from .decoding import Damage

# JSON's kinds of value in words; true and false first, which Python takes
# for the numbers 1 and 0.
VALUE_KINDS = ((bool, "true or false"), ((int, float), "a number"), (str, "a string"),
               (list, "a list"), (dict, "an object"), (type(None), "null"))
# The same by the exact types that JSON reads as, looked up at once: every
# reader asks this of each field of each run.
KIND_OF_TYPE = {kind: name for types, name in VALUE_KINDS
                for kind in (types if isinstance(types, tuple) else (types,))}


def kind(value):
    """The kind of a JSON value in words; a value of a type derived from
    one of JSON's (a document made in Python) as the type it derives from."""
    found = KIND_OF_TYPE.get(type(value))
    if found is not None:
        return found
    return next(name for types, name in VALUE_KINDS if isinstance(value, types))


def field(record, key, kinds, where="", required=True):
    """record[key] if it is of one of these kinds; Damage if it is not, or
    is missing where it is required (None then if not)."""
    if key not in record:
        if required:
            raise Damage(f"{where}{key} is missing")
        return None
    value = record[key]
    if kind(value) not in kinds:
        raise Damage(f"{where}{key} is {kind(value)}, not {' or '.join(kinds)}")
    return value


def text_list(record, key, where="", kinds=("a list", "null")):
    """record[key] if it is a list of texts (or null where `kinds` allow
    it, or missing: None); Damage at its first item that is not a text."""
    found = field(record, key, kinds, where, required=False)
    for position, text in enumerate(found or []):
        if not isinstance(text, str):
            raise Damage(f"{where}{key}[{position}] is {kind(text)}, not a string")
    return found


def figure(record, key, kinds, where):
    """A measured figure: a finite number of at least 0 (or null where
    that is one of the kinds)."""
    value = field(record, key, kinds, where)
    if value is not None and not (value >= 0 and is_finite(value)):
        raise Damage(f"{where}{key} is {value}, not a finite number of at least 0")


def is_finite(number):
    """Whether a number from JSON is finite as a float: an integer of 400
    digits is not."""
    try:
        return math.isfinite(number)
    except OverflowError:
        return False


def is_number(value):
    """A JSON number that is not a boolean (Python's bool is an int)."""
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def whole(value):
    """A JSON integer that is not a boolean."""
    return isinstance(value, int) and not isinstance(value, bool)


def text_or_null(value):
    """A string or null."""
    return value is None or isinstance(value, str)


def is_positive(value):
    """A JSON number, not a boolean, finite and above 0."""
    try:
        return is_number(value) and math.isfinite(value) and value > 0
    except OverflowError:
        return False


def finite_at_least_zero(value):
    """A JSON number, not a boolean, finite and not negative."""
    try:
        return is_number(value) and math.isfinite(value) and value >= 0
    except OverflowError:
        return False


def finite_above_zero(text):
    """The number a text gives, where it is finite and above 0; None where
    it is not, or is no number."""
    try:
        value = float(text)
    except ValueError:
        return None
    return value if math.isfinite(value) and value > 0 else None
