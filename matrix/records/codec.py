"""Typed JSON: dataclasses written to JSON and read back from it once, every
field checked as it is read against its annotation (bool, int, float, str,
lists and string-keyed objects of them, Optional, other such records) and
against the rule its metadata may hold. What is read is taken as untrusted:
a value of the wrong type, a number past what a float holds exactly or of
unordinary size, a text too long or not text, or a broken rule raises
BadReport, saying where. The report's records (model.py) are built on it."""

import dataclasses
import math
import re
import typing

# What one field may hold at most: a whole number within what a float holds
# exactly, a number of ordinary size, and a text of a few lines' length (a
# FAIL line, a version, a command line, a problem, what tessolin printed).
LARGEST_WHOLE = 2 ** 53
LARGEST_NUMBER = 1e15
LONGEST_TEXT = 16384


class BadReport(ValueError):
    """What came in is not a report of this model; the message says where."""


def rule(check, words):
    return {"check": check, "words": words}


def decode(kind, value, where):
    """value as the type kind (an annotation), or BadReport."""
    if kind is typing.Any:
        return value
    origin, args = typing.get_origin(kind), typing.get_args(kind)
    if origin is typing.Union:
        if value is None and type(None) in args:
            return None
        kind = next(a for a in args if a is not type(None))
        origin, args = typing.get_origin(kind), typing.get_args(kind)
    if origin is list:
        if not isinstance(value, list):
            raise BadReport("%s is not a list" % where)
        return [decode(args[0], v, "%s[%d]" % (where, i)) for i, v in enumerate(value)]
    if origin is dict:
        if not isinstance(value, dict):
            raise BadReport("%s is not an object" % where)
        for k in value:
            decode(str, k, "%s's key" % where)
        return {k: decode(args[1], v, "%s.%s" % (where, k)) for k, v in value.items()}
    if dataclasses.is_dataclass(kind):
        return kind.from_json(value, where)
    wrong = {
        bool: not isinstance(value, bool),
        int: not isinstance(value, int) or isinstance(value, bool),
        float: not isinstance(value, (int, float)) or isinstance(value, bool) or
        (isinstance(value, float) and not math.isfinite(value)),
        str: not isinstance(value, str),
    }[kind]
    if wrong:
        raise BadReport("%s is not a %s" % (where, {bool: "true or false", int: "whole number", float: "number",
                                                    str: "string"}[kind]))
    if kind is int and abs(value) > LARGEST_WHOLE:
        raise BadReport("%s is larger than %d" % (where, LARGEST_WHOLE))
    if kind is float and abs(value) > LARGEST_NUMBER:
        raise BadReport("%s is larger than %g" % (where, LARGEST_NUMBER))
    if kind is str:
        if len(value) > LONGEST_TEXT:
            raise BadReport("%s is longer than %d characters" % (where, LONGEST_TEXT))
        if _SURROGATE.search(value):
            raise BadReport("%s is not text (it holds a lone surrogate)" % where)
    return float(value) if kind is float else value


_SURROGATE = re.compile("[\ud800-\udfff]")


class Record:
    """to_json and from_json for a dataclass of this model. A field's
    metadata may hold a rule its value must keep ("check", "words")."""

    def to_json(self):
        return {f.name: encode(getattr(self, f.name)) for f in dataclasses.fields(self)}

    @classmethod
    def from_json(cls, data, where=None):
        where = where or cls.__name__
        if not isinstance(data, dict):
            raise BadReport("%s is not an object" % where)
        hints = typing.get_type_hints(cls)
        values = {}
        for f in dataclasses.fields(cls):
            if f.name not in data:
                if f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING:
                    raise BadReport("%s has no %s" % (where, f.name))
                continue
            value = decode(hints[f.name], data[f.name], "%s.%s" % (where, f.name))
            rule = f.metadata.get("check")
            if rule is not None and value is not None and not rule(value):
                raise BadReport("%s.%s %s" % (where, f.name, f.metadata["words"]))
            values[f.name] = value
        return cls(**values)


def encode(value):
    if isinstance(value, Record):
        return value.to_json()
    if isinstance(value, list):
        return [encode(v) for v in value]
    if isinstance(value, dict):
        return {k: encode(v) for k, v in value.items()}
    return value
