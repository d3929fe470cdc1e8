"""Typed JSON: dataclasses written to JSON and read back from it once, every
field checked as it is read against its annotation (bool, int, float, str,
lists and string-keyed objects of them, Optional, other such records) and
against the rule its metadata may hold. What is read is taken as untrusted:
a value of the wrong type, a number past what a float holds exactly or of
unordinary size, a text too long or not text, or a broken rule raises
BadReport, saying where. The report's records (model.py) are built on it."""

import dataclasses
import functools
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
    return _decoder(kind)(value, where)


_WRONG = {bool: "true or false", int: "whole number", float: "number", str: "string"}


@functools.cache
def _decoder(kind):
    """The function that decodes a value of the annotation kind (value, where), made once for
    each annotation: a report holds thousands of records of a few kinds."""
    if kind is typing.Any:
        return lambda value, where: value
    origin, args = typing.get_origin(kind), typing.get_args(kind)
    if origin is typing.Union:
        inner = _decoder(next(a for a in args if a is not type(None)))
        if type(None) not in args:
            return inner
        return lambda value, where: None if value is None else inner(value, where)
    if origin is list:
        item = _decoder(args[0])

        def a_list(value, where):
            if not isinstance(value, list):
                raise BadReport("%s is not a list" % where)
            return [item(v, "%s[%d]" % (where, i)) for i, v in enumerate(value)] if value else []
        return a_list
    if origin is dict:
        key, item = _decoder(str), _decoder(args[1])

        def an_object(value, where):
            if not isinstance(value, dict):
                raise BadReport("%s is not an object" % where)
            for k in value:
                key(k, "%s's key" % where)
            return {k: item(v, "%s.%s" % (where, k)) for k, v in value.items()}
        return an_object
    if dataclasses.is_dataclass(kind):
        return lambda value, where: kind.from_json(value, where)
    return {bool: _a_bool, int: _an_int, float: _a_float, str: _a_str}[kind]


def _wrong(where, kind):
    return BadReport("%s is not a %s" % (where, _WRONG[kind]))


def _a_bool(value, where):
    if not isinstance(value, bool):
        raise _wrong(where, bool)
    return value


def _an_int(value, where):
    if not isinstance(value, int) or isinstance(value, bool):
        raise _wrong(where, int)
    if abs(value) > LARGEST_WHOLE:
        raise BadReport("%s is larger than %d" % (where, LARGEST_WHOLE))
    return value


def _a_float(value, where):
    if not isinstance(value, (int, float)) or isinstance(value, bool) or \
            (isinstance(value, float) and not math.isfinite(value)):
        raise _wrong(where, float)
    if abs(value) > LARGEST_NUMBER:
        raise BadReport("%s is larger than %g" % (where, LARGEST_NUMBER))
    return float(value)


def _a_str(value, where):
    if not isinstance(value, str):
        raise _wrong(where, str)
    if len(value) > LONGEST_TEXT:
        raise BadReport("%s is longer than %d characters" % (where, LONGEST_TEXT))
    if not value.isascii() and _SURROGATE.search(value):
        raise BadReport("%s is not text (it holds a lone surrogate)" % where)
    return value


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
        values = {}
        for name, required, decoder, check, words in _fields(cls):
            if name not in data:
                if required:
                    raise BadReport("%s has no %s" % (where, name))
                continue
            value = decoder(data[name], "%s.%s" % (where, name))
            if check is not None and value is not None and not check(value):
                raise BadReport("%s.%s %s" % (where, name, words))
            values[name] = value
        return cls(**values)


@functools.cache
def _fields(cls):
    """(name, required, decoder, rule, its words) of each field of a record's class."""
    hints = typing.get_type_hints(cls)
    return [(f.name, f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING,
             _decoder(hints[f.name]), f.metadata.get("check"), f.metadata.get("words")) for f in dataclasses.fields(cls)]


def encode(value):
    if isinstance(value, Record):
        return value.to_json()
    if isinstance(value, list):
        return [encode(v) for v in value]
    if isinstance(value, dict):
        return {k: encode(v) for k, v in value.items()}
    return value
