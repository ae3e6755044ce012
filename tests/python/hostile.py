"""Objects that misbehave as arguments: conversions that raise or return the
wrong type, subclasses of the builtin types, and the like. Shared by the
hostile-argument tests."""


class RaisingInt:
    def __int__(self):
        raise ZeroDivisionError("int")


class WrongInt:
    def __int__(self):
        return "not an int"


class IntSubReturned:
    def __int__(self):
        return IntSub(3)


class RaisingBool:
    def __bool__(self):
        raise ZeroDivisionError("bool")


class WrongBool:
    def __bool__(self):
        return "yes"


class RaisingIndex:
    def __index__(self):
        raise ZeroDivisionError("index")


class WrongIndex:
    def __index__(self):
        return 1.5


class RaisingFloat:
    def __float__(self):
        raise ZeroDivisionError("float")


class RaisingEq(str):
    """A mode whose comparison raises."""

    def __eq__(self, other):
        raise ZeroDivisionError("eq")

    __hash__ = str.__hash__


class IntSub(int):
    pass


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class RaisingEncode(str):
    def encode(self, *args, **kwargs):
        raise ZeroDivisionError("encode")


class RaisingDecode(bytes):
    def decode(self, *args, **kwargs):
        raise ZeroDivisionError("decode")


class RaisingName:
    @property
    def _name_(self):
        raise ZeroDivisionError("name")


class RaisingBuffer:
    """Claims a buffer it cannot give."""

    def __buffer__(self, flags):  # only 3.12 asks this; earlier ones see no buffer
        raise ZeroDivisionError("buffer")
