"""The pickling rule: _Weakrefable pickles, the other four types refuse."""
import copy
import pickle
import pickletools

import pytest


class Plain:
    pass


@pytest.fixture(scope="module")
def Sub(fs):
    class Sub(fs._Weakrefable):
        pass

    # Picklable by reference: reachable as an attribute of this test module.
    Sub.__qualname__ = "SubOfWeakrefable"
    Sub.__module__ = __name__
    globals()["SubOfWeakrefable"] = Sub
    return Sub


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_weakrefable_round_trip(fs, protocol):
    obj = fs._Weakrefable()
    data = pickle.dumps(obj, protocol)
    again = pickle.loads(data)
    assert type(again) is fs._Weakrefable and again is not obj
    assert obj.__reduce__() == (fs.__pyx_unpickle__Weakrefable, (fs._Weakrefable, 0xe3b0c44, ()))
    ints = [arg for op, arg, _ in pickletools.genops(data) if op.name.endswith("INT")
            or op.name.startswith("BININT")]
    assert 0xe3b0c44 in ints


def test_subclass_with_attributes(fs, Sub):
    obj = Sub()
    obj.items = [1, 2]
    reduced = obj.__reduce__()
    assert reduced[0] is fs.__pyx_unpickle__Weakrefable
    assert reduced[1] == (Sub, 0xe3b0c44, None)
    assert reduced[2][0] is obj.__dict__  # the dictionary itself, not a copy
    again = pickle.loads(pickle.dumps(obj))
    assert type(again) is Sub and again.__dict__ == {"items": [1, 2]}
    shallow = copy.copy(obj)
    assert shallow.items is obj.items
    deep = copy.deepcopy(obj)
    assert deep.items == obj.items and deep.items is not obj.items


@pytest.mark.parametrize("checksum", [0xe3b0c44, 0xda39a3e, 0xd41d8cd])
def test_loader_accepts_the_three_checksums(fs, checksum):
    assert type(fs.__pyx_unpickle__Weakrefable(fs._Weakrefable, checksum, None)) is \
        fs._Weakrefable


@pytest.mark.parametrize("checksum,shown", [(1, "0x1"), (-1, "0x-1"), (0xe3b0c45, "0xe3b0c45")])
def test_loader_refuses_other_checksums(fs, monkeypatch, checksum, shown):
    # PickleError comes from the standard module whatever `pickle` is bound to.
    monkeypatch.setattr(fs, "pickle", None)
    with pytest.raises(pickle.PickleError) as info:
        fs.__pyx_unpickle__Weakrefable(fs._Weakrefable, checksum, None)
    assert str(info.value) == (
        f"Incompatible checksums ({shown} vs (0xe3b0c44, 0xda39a3e, 0xd41d8cd) = ())")


@pytest.mark.parametrize("typ", ["Config", "FileInfo", "FileStream", "FileSystem", int, Plain])
def test_loader_refuses_types_it_cannot_make(fs, typ):
    typ = getattr(fs, typ) if isinstance(typ, str) else typ
    with pytest.raises(TypeError):
        fs.__pyx_unpickle__Weakrefable(typ, 0xe3b0c44, None)


def test_loader_checks_checksum_then_type_then_state(fs, Sub):
    with pytest.raises(TypeError) as info:
        fs.__pyx_unpickle__Weakrefable(fs._Weakrefable, "x", None)
    assert str(info.value) == "an integer is required"
    with pytest.raises(OverflowError):
        fs.__pyx_unpickle__Weakrefable(fs._Weakrefable, 2**64, None)
    with pytest.raises(TypeError) as info:
        fs.__pyx_unpickle__Weakrefable(Sub, 0xe3b0c44, [1])
    assert str(info.value) == "Expected tuple, got list"
    obj = fs.__pyx_unpickle__Weakrefable(Sub, 0xe3b0c44.__float__(), ({"a": 1},))
    assert obj.a == 1
    assert fs.__pyx_unpickle__Weakrefable(
        __pyx_type=Sub, __pyx_checksum=0xd41d8cd, __pyx_state=()).__dict__ == {}


@pytest.mark.parametrize("state,error", [
    ([1], "Expected tuple, got list"),
    ((x for x in ()), "Expected tuple, got generator"),
    (None, "object of type 'NoneType' has no len()"),
])
def test_setstate_refuses(fs, state, error):
    with pytest.raises(TypeError) as info:
        fs._Weakrefable().__setstate__(state)
    assert str(info.value) == error


def test_setstate_requires_an_exact_tuple(fs):
    class T(tuple):
        pass

    with pytest.raises(TypeError) as info:
        fs._Weakrefable().__setstate__(T())
    assert str(info.value) == "Expected tuple, got T"


def test_setstate_accepts_tuples(fs, Sub):
    plain = fs._Weakrefable()
    assert plain.__setstate__(()) is None
    assert plain.__setstate__(({"a": 1},)) is None  # no dictionary: ignored
    obj = Sub()
    assert obj.__setstate__(__pyx_state=({"a": 1}, "ignored")) is None
    assert obj.a == 1
    with pytest.raises(TypeError):
        obj.__setstate__(([1],))  # what dict.update raises


@pytest.mark.parametrize("name,message", [
    ("Config", "no default __reduce__ due to non-trivial __cinit__"),
    ("FileStream", "no default __reduce__ due to non-trivial __cinit__"),
    ("FileSystem", "no default __reduce__ due to non-trivial __cinit__"),
    ("FileInfo", "self.info cannot be converted to a Python object for pickling"),
])
def test_refusing_types(fs, name, message):
    typ = getattr(fs, name)
    obj = typ("/a") if name == "FileInfo" else typ()

    class Sub(typ):
        pass

    sub = Sub("/a") if name == "FileInfo" else Sub()
    for target in (obj, sub):
        for action in (pickle.dumps, copy.copy, copy.deepcopy, lambda o: o.__reduce__(),
                       lambda o: pickle.dumps(o, 0), lambda o: o.__setstate__(()),
                       lambda o: o.__setstate__(None)):
            with pytest.raises(TypeError) as info:
                action(target)
            assert info.value.args == (message,)
