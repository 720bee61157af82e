"""The native serialisers against their Python reference: the same bytes for any value, in both
forms, with and without reprs and at any scale; none of the program's code run; and a size that
the bounds hold whatever the value holds."""

import collections
import dataclasses
import datetime
import enum
import fractions
import functools
import pathlib
import re
import subprocess
import sys
import textwrap
import types

import msgpack
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vesk import serialize
from vesk.serialize import FULL, LIGHT

FORMS = {
    "full": (serialize.dump_msgpack, serialize._dump_msgpack_py),
    "lightweight": (serialize.dump_msgpack_lightweight_repr, serialize._dump_msgpack_lightweight_repr_py),
}
CALLS = []  # the program's methods that ran, by name


def counting(name, result):
    def method(self, *args):
        CALLS.append(name)
        return result(self, *args)
    return method


def raising(self, *args):
    CALLS.append("raising")
    raise RuntimeError("the program's code ran")


def missing(self, name):
    raise AttributeError(name)


def subclass(base, loud):
    """A subclass of base whose every way to run code when it is read counts and does what base
    does, or raises (only where the reference reads through base types alone: builtins' subclasses,
    as values)."""
    if loud == "raising":
        body = dict.fromkeys(["__iter__", "__len__", "__eq__", "__repr__", "__str__", "__getattr__",
                              "__getitem__", "keys", "items"], raising)
    else:
        body = {name: counting(name, getattr(base, name)) for name in
                ["__iter__", "__len__", "__eq__", "__hash__", "__getattribute__", "__getitem__"]
                if getattr(base, name, None) is not None}
        body |= {"__repr__": counting("__repr__", lambda self: "counted"),
                 "__str__": counting("__str__", lambda self: "counted"),
                 "__getattr__": counting("__getattr__", missing),
                 "__class__": property(counting("__class__", type)), "shown": property(counting("property", id))}
    return type(f"{loud.title()}{base.__name__.title()}", (base,), body)


class Basket:
    def __init__(self, owner, items):
        self.owner, self.items = owner, items

    def weigh(self):
        return 0

    @classmethod
    def make(cls):
        return cls("", [])


class Slotted:
    __slots__ = ("a", "b", "c")


class MoreSlots(Slotted):
    __slots__ = ("d", "__dict__")


def slotted(cls, values):
    value = cls()
    for name, field in zip(["a", "c", "d", "password"], values):  # b, and others too, left unset
        if cls is MoreSlots or name in Slotted.__slots__:
            setattr(value, name, field)
    return value


@dataclasses.dataclass
class Point:
    x: object
    token: object = "t"


@dataclasses.dataclass(slots=True)
class SlottedPoint:
    x: object
    y: object = None


Pair = collections.namedtuple("Pair", "left password")
Color = enum.Enum("Color", {"RED": 1, "LONG": "x" * 400, "TUPLE": (1, 2), "NONE": None, "HUGE": 10**30})
Level = enum.IntEnum("Level", "LOW HIGH")
Mode = enum.StrEnum("Mode", "READ WRITE")
Perm = enum.Flag("Perm", "R W X")


class AppError(Exception):
    def __init__(self, code, detail):
        super().__init__(code)
        self.detail, self.api_key = detail, "k"


class OwnZone(datetime.tzinfo):
    def utcoffset(self, dt):
        return datetime.timedelta(hours=2)


class Meta(type):
    pass


def own_module(name):
    module = types.ModuleType("own")
    if name is not ...:
        module.__name__ = name
    else:
        del module.__name__
    return module


def path(cls, pieces, shown):
    value = cls(*pieces)
    if shown:
        str(value)  # caches its text in the object
    return value


def memoryview_of(data, kind):
    if kind == "released":
        view = memoryview(data)
        view.release()
        return view
    if kind == "ints" and len(data) >= 4:
        return memoryview(data[: len(data) // 4 * 4]).cast("I")
    if kind == "matrix" and len(data) >= 4:
        return memoryview(data[:4]).cast("B", (2, 2))
    return {"strided": memoryview(data)[::2], "writable": memoryview(bytearray(data))}.get(kind, memoryview(data))


def with_fields(value, **fields):
    for key, field in fields.items():
        object.__setattr__(value, key, field)
    return value


def own_object(fields):
    value = Basket("ada", [])
    value.__dict__.update(fields)
    return value


def cyclic(value, kind):
    if kind == "list":
        value = [value]
        value.append(value)
    elif kind == "dict":
        value = {"v": value}
        value["me"] = value
    else:
        value = Basket(value, None)
        value.items = [value]
    return value


def nested(value, depth, shape):
    for _ in range(depth):
        value = {"k": value} if shape == "dict" else [value, 0] if shape == "pair" else Basket(value, 0)
    return value


def wide(child, size, shape):
    if shape == "list":
        return [child] * size
    if shape == "dict":
        return dict.fromkeys(range(size), child)
    if shape == "set":
        return set(range(size))
    if shape == "object":
        return own_object({f"f{i}": child for i in range(size)})
    return collections.deque([child] * size)


def gen():
    yield 1


PEM = "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\n"
JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"
SIZES = [15, 16, 17, 63, 64, 65, 191, 192, 193, 321, 600]  # around the bounds, scaled too
surrogates = st.sampled_from(["\udc80", "\ud83d\ude00", "\\udc80", "é", "😀"])
texts = st.one_of(
    st.text(max_size=8), st.lists(st.one_of(st.characters(), surrogates), max_size=6).map("".join),
    st.sampled_from([PEM, JWT, "Bearer abcdefgh12345", "postgres://app:pa55@db/x", "password"]),
    st.tuples(st.sampled_from([199, 200, 201, 999, 1000, 1001, 2999, 3001]), surrogates).map(
        lambda size_char: size_char[1] * size_char[0]))
printable_ints = st.one_of(st.integers(), st.sampled_from([2**63, 2**64 - 1, 2**64, -(2**63), -(2**63) - 1, 2**960,
                                                           2**961, -(10**400)]))
ints = printable_ints | st.just(5000).map(lambda digits: 10**digits)  # past the digits int() may print
raw = st.one_of(st.binary(max_size=8), st.sampled_from([199, 200, 201, 999, 1001, 3001]).map(lambda n: b"b" * n))
names = st.sampled_from(["password", "user", "apiKey", "id", "x", "__dict__", "_private"])
keys = st.one_of(texts, ints, st.floats(), st.none(), st.booleans(), st.tuples(texts, ints),
                 st.frozensets(st.integers(), max_size=3), st.sampled_from([Color.RED, Level.LOW, Basket, len]),
                 st.builds(subclass(str, "counting"), texts), st.builds(subclass(int, "counting"), ints))
zones = st.none() | st.just(datetime.timezone.utc) | st.builds(OwnZone)
standard = st.one_of(
    st.sampled_from([*Color, *Level, *Mode, Perm.R, Perm.R | Perm.W, Perm(0), ..., NotImplemented, 1j,
                     datetime.timezone(datetime.timedelta(hours=-3), "Z"), re.compile("a+b", re.I),
                     re.compile(b"x" * 400), sys, collections, int, Basket, Meta,
                     Meta("M", (), {}), len, print, [].append, str.join, int.__add__, Basket.weigh, Basket.make,
                     Basket.__init__, gen.__code__, sys._getframe(), functools.partial(len, 1), property(len),
                     types.SimpleNamespace, object(), KeyError(3), OSError(2, "x"), ValueError(), StopIteration(),
                     lambda: 0, gen()]),
    st.builds(gen), st.builds(lambda: (x for x in [])), st.builds(own_module, st.sampled_from([5, ...])),
    st.datetimes(timezones=zones).flatmap(lambda d: st.sampled_from([d, d.replace(fold=1)])),
    st.times(timezones=zones), st.dates(), st.timedeltas(),
    st.decimals(), st.uuids(), st.fractions(), st.builds(fractions.Fraction, ints, st.integers(1)),
    st.builds(path, st.sampled_from([pathlib.PurePosixPath, pathlib.Path, pathlib.PureWindowsPath]),
              st.lists(st.sampled_from(["a", "/b", "//c", "///d", ".", "", "e/./f", "g//h", ".."]), max_size=3),
              st.booleans()),
    st.builds(slice, printable_ints | st.none() | st.floats(), printable_ints | st.none(), printable_ints | st.none()),
    st.builds(range, printable_ints, printable_ints, st.integers(1)), st.complex_numbers(),
)
leaves = st.one_of(
    st.none(), st.booleans(), ints, st.floats(), texts, raw, raw.map(bytearray),
    st.builds(memoryview_of, raw, st.sampled_from(["whole", "strided", "writable", "released", "ints", "matrix"])),
    *(st.builds(subclass(base, loud), values) for base, values in [
        (str, texts), (bytes, raw), (int, ints), (float, st.floats())] for loud in ("counting", "raising")),
    st.builds(subclass(bytearray, "raising"), raw), st.builds(subclass(object, "counting")), standard,
)


def holders(children):
    items = st.lists(children, max_size=5)
    return st.one_of(
        items, items.map(tuple), st.dictionaries(keys, children, max_size=5),
        st.dictionaries(names, children, max_size=4),
        *(items.map(subclass(base, loud)) for base in (list, tuple) for loud in ("counting", "raising")),
        *(st.dictionaries(keys, children, max_size=4).map(subclass(dict, loud)) for loud in ("counting", "raising")),
        *(st.sets(keys, max_size=5).map(subclass(base, loud)) for base in (set, frozenset)
          for loud in ("counting", "raising")),
        st.sets(keys, max_size=5), st.frozensets(keys, max_size=5),
        st.builds(collections.deque, items, st.none() | st.integers(0, 5)),
        st.builds(subclass(collections.deque, "counting"), items),
        st.builds(Basket, children, children), st.dictionaries(names, children, max_size=4).map(own_object),
        st.builds(slotted, st.sampled_from([Slotted, MoreSlots]), items), st.builds(Point, children, children),
        st.builds(SlottedPoint, children), st.builds(Pair, children, children),
        st.builds(AppError, children, children), st.builds(KeyError, children),
        st.builds(subclass(Exception, "counting"), children),
        st.builds(wide, children, st.sampled_from(SIZES), st.sampled_from(["list", "dict", "set", "object", "deque"])),
        st.builds(lambda value, size: [value] * size, texts, st.integers(2, 40)),  # many texts: the text budget
        st.builds(cyclic, children, st.sampled_from(["list", "dict", "object"])),
        st.builds(nested, children, st.sampled_from([3, 4, 5, 15, 16, 17, 47, 48, 49, 63, 64, 65, 300]),
                  st.sampled_from(["dict", "pair", "object"])),
    )


values = st.recursive(leaves, holders, max_leaves=25)


@settings(max_examples=700, deadline=None, suppress_health_check=list(HealthCheck))
@given(value=values, call_repr=st.booleans(), scale=st.sampled_from([1, 3, 5]))
def test_native_and_reference_agree_and_run_no_program_code(value, call_repr, scale):
    for native, reference in FORMS.values():
        CALLS.clear()
        data = native(value, call_repr=call_repr, value_scale=scale)
        assert call_repr or CALLS == []
        assert data == reference(value, call_repr=call_repr, value_scale=scale)


def raising_class(attribute, base=object):
    return type(f"Raising{attribute.strip('_').title()}", (base,),
                {attribute: property(raising) if attribute == "__class__" else raising})


class OwnDict:
    __dict__ = property(raising)  # the instances keep a __dict__ all the same


def xfail(reason):
    return pytest.mark.xfail(strict=True, reason=reason)


NO_GETSET = xfail("the reference reaches an instance __dict__ only through a descriptor, which this class "
                  "hides; the native form reads the dict itself")
OddMeta = type("RaisingMeta", (type,), {"__getattribute__": raising})("Odd", (), {})


@pytest.mark.parametrize("make", [
    pytest.param(raising_class("__getattribute__"), id="getattribute"),
    pytest.param(raising_class("__class__"), id="class-property"),
    pytest.param(lambda: raising_class("__getattribute__", bytearray)(b"x"), id="bytearray"),
    pytest.param(lambda: raising_class("__class__", datetime.timedelta)(1), id="timedelta"),
    pytest.param(lambda: OddMeta(), id="metaclass"),
    pytest.param(lambda: types.SimpleNamespace(a=1), id="namespace"),
    pytest.param(lambda: with_fields(OwnDict(), x=1), marks=NO_GETSET, id="dict-property"),
    pytest.param(lambda: slice(10**5000), id="slice"),
    pytest.param(lambda: range(10**5000), id="range"),
])
@pytest.mark.parametrize("form", FORMS)
def test_odd_objects_agree_and_run_no_code(form, make):
    native, reference = FORMS[form]
    value = make()
    CALLS.clear()
    assert native(value) == reference(value)
    assert CALLS == []


@pytest.mark.parametrize("scale", [0, -1, 1025])
@pytest.mark.parametrize("form", FORMS)
def test_scale_out_of_range_refused_alike(form, scale):
    for dump in FORMS[form]:
        with pytest.raises(ValueError):
            dump(["x" * 5000, list(range(100))], value_scale=scale)


@pytest.mark.parametrize("pieces, shown", [(("a", "b"), True), (("//srv/share/z",), True), (("a", "C:/x"), False)])
def test_a_windows_path_is_its_fields_not_a_wrong_text(pieces, shown):
    # Its text would depend on whether str() was cached, and read unlike its repr either way.
    value = path(pathlib.PureWindowsPath, pieces, shown)
    out = serialize.load_msgpack(serialize.dump_msgpack(value))
    assert "__repr__" not in out and "__fields__" in out


def depth_of(out, bound):
    """How many levels of [value, next] the output holds before the cut."""
    depth = 0
    while isinstance(out, list):
        out, depth = out[1], depth + 1
    assert out == {"__type__": "builtins.list", "__len__": 2, "__head__": []} and depth <= bound
    return depth


def linked(length):
    value = None
    for _ in range(length):
        value = [0, value]
    return value


# (form, scale): the bounds in force.
BOUNDS = {("full", 1): FULL, ("full", 3): FULL.scaled(3), ("full", 5): FULL.scaled(5),
          ("lightweight", 1): LIGHT, ("lightweight", 3): LIGHT}
HUGE_LIST, DEEP = list(range(100_000)), linked(100_000)


@pytest.mark.parametrize("form, scale", BOUNDS)
def test_size_is_bounded_whatever_the_value(form, scale):
    native, reference = FORMS[form]
    bounds = BOUNDS[form, scale]
    dump = functools.partial(native, value_scale=scale)
    assert (bounds.items, bounds.depth) == {("full", 1): (32, 12), ("full", 3): (96, 36), ("full", 5): (160, 60),
                                            ("lightweight", 1): (16, 4), ("lightweight", 3): (16, 4)}[form, scale]
    data = dump(HUGE_LIST)
    assert len(data) < 16 * 1024 and data == reference(HUGE_LIST, value_scale=scale)
    # As many items as the items bound and the record's values budget (the list paid for) allow.
    assert msgpack.unpackb(data) == {"__type__": "builtins.list", "__len__": 100_000,
                                     "__head__": list(range(min(bounds.items, bounds.values - 1)))}
    data = dump(DEEP)
    assert len(data) < 16 * 1024 and data == reference(DEEP, value_scale=scale)
    assert depth_of(msgpack.unpackb(data), bounds.depth) == bounds.depth
    # Each part within its own bounds but not the whole: the text and values budgets hold it, to a
    # cut map of a short type name a value and four bytes a character.
    most = bounds.values * 64 + bounds.text * 4
    for value in ([["z" * 10_000] * 100] * 100, [[[0] * 100] * 100] * 100, {i: "y" * 999 for i in range(10**4)},
                  own_object({f"f{i}": b"b" * 999 for i in range(10**4)}), collections.deque(HUGE_LIST)):
        assert len(dump(value)) < most
    out = msgpack.unpackb(dump(["x" * 1000] * 30), raw=False)
    out = out["__head__"] if isinstance(out, dict) else out
    kept = sum(len(item if isinstance(item, str) else item["__head__"]) for item in out)
    assert kept == bounds.text


def locals_function(count):
    """A function whose locals are its `count` arguments, in a file the engine records, and which
    returns its first."""
    names = [f"a{i}" for i in range(count)]
    namespace = {"__name__": "locals_probe"}
    returned = names[0] if names else "None"
    exec(compile(f"def probe({', '.join(names)}):\n    return {returned}\n", __file__, "exec"), namespace)
    return namespace["probe"], names


def record_bytes(arg, pairs, **style):
    """What the engine writes from a frame record's "arg" key to the end of its locals."""
    arg_bytes, locals_bytes = serialize._dump_record_py(arg, pairs, **style)
    return b"\xa3arg" + arg_bytes + b"\xa6locals" + locals_bytes


@settings(max_examples=60, deadline=None, suppress_health_check=list(HealthCheck))
@given(arguments=st.lists(values, max_size=18), lightweight=st.booleans(), call_repr=st.booleans(),
       scale=st.sampled_from([1, 3]))
def test_locals_written_in_place_are_the_serialisers(recording, arguments, lightweight, call_repr, scale):
    """The engine writes a frame's arg and locals straight into its record, without a dict, with
    one budget and one set of places for both: byte for byte the reference's, at the call and at
    the return (whose value is among the locals)."""
    probe, names = locals_function(len(arguments))
    config = {"lightweight_repr": lightweight, "call_repr": call_repr, "value_scale": scale}
    with recording(config=config) as host:
        probe(*arguments)
    trace = host.rust_profiler.build_trace()
    style = {"lightweight": lightweight, "call_repr": call_repr, "value_scale": scale}
    pairs = list(zip(names, arguments))
    assert record_bytes(None, pairs, **style) in trace
    assert record_bytes(arguments[0] if arguments else None, pairs, **style) in trace


def recorded_locals(recording, pairs, returned=None, **style):
    """The engine's records of a call whose locals are these (name, value) pairs and which returns
    `returned`: the call's locals and the return's arg and locals, decoded, each record byte for
    byte the reference's."""
    names = [name for name, _ in pairs]
    namespace = {"__name__": "locals_probe"}
    exec(compile(f"def probe({', '.join(names)}, returned):\n    return returned\n", __file__, "exec"),
         namespace)
    config = {"lightweight_repr": style.get("lightweight", False), "value_scale": style.get("value_scale", 1)}
    with recording(config=config) as host:
        namespace["probe"](*(value for _, value in pairs), returned)
    trace = host.rust_profiler.build_trace()
    pairs = [*pairs, ("returned", returned)]
    assert record_bytes(None, pairs, **style) in trace
    assert record_bytes(returned, pairs, **style) in trace
    call, back = [r for r in serialize.load_msgpack(trace)["frames_of_interest"] if r.get("co_name") == "probe"]
    return call["locals"], back["arg"], back["locals"]


class Node:
    def __init__(self, depth, width=3):
        self.name = f"node {depth}"
        self.children = [Node(depth - 1, width) for _ in range(width)] if depth else []


def depth_reached(node):
    """How many levels of a Node tree a record looked into."""
    if not isinstance(node, dict) or "__fields__" not in node:
        return 0
    children = node["__fields__"].get("children", [])
    children = children.get("__head__", []) if isinstance(children, dict) else children
    return 1 + max((depth_reached(child) for child in children), default=0)


@pytest.mark.parametrize("lightweight", [False, True], ids=["full", "lightweight"])
def test_a_records_values_share_one_budget_spent_breadth_first(recording, lightweight):
    bounds = LIGHT if lightweight else FULL
    tree, small = Node(8), [1, 2, 3]
    # A deep value first does not starve the small one after it, nor the return value...
    call, arg, back = recorded_locals(recording, [("tree", tree), ("small", small)], returned=small,
                                      lightweight=lightweight)
    assert call["small"] == small and arg == small
    # ...and is cut where it costs: a few levels, not the depth bound.
    assert (1 if lightweight else 2) <= depth_reached(call["tree"]) < min(bounds.depth, 8)
    # Every local gets its top before any gets its depth: each object is named, none skipped.
    many = [(f"v{i}", Node(4)) for i in range(6)]
    call, _, _ = recorded_locals(recording, many, lightweight=lightweight)
    assert [call[f"v{i}"]["__type__"] for i in range(6)] == [f"{__name__}.Node"] * 6
    # Names are never cut by the text budget: past it, the locals are still a map of their names.
    call, _, _ = recorded_locals(recording, [("text", "x" * 5000), ("more", ["y" * 900] * 3), ("_", 1)],
                                 lightweight=lightweight)
    assert list(call) == ["text", "more", "_", "returned"] and call["_"] == 1
    # The budget holds the record's bytes, whatever its locals hold.
    wide = [(f"w{i}", {f"k{j}": [Node(2)] * 3 for j in range(50)}) for i in range(20)]
    sizes = [len(msgpack.packb(part)) for part in recorded_locals(recording, wide, lightweight=lightweight)]
    assert max(sizes) < bounds.values * 48 + bounds.text * 2


SHARED, INNER = [1, [2, 3]], [4]


def shared_places():
    """(locals, what each referring local holds): the same object in many places of one record."""
    owner = Basket("ada", SHARED)
    same = {"__type__": "builtins.list", "__same__": "locals.first"}
    return [
        ([("first", SHARED), ("second", SHARED)], {"second": same}),
        ([("first", SHARED), ("basket", owner)], {"basket": {"__type__": f"{__name__}.Basket", "__fields__": {
            "owner": "ada", "items": same}}}),
        ([("basket", owner), ("items", SHARED)], {"items": {
            "__type__": "builtins.list", "__same__": "locals.basket.items"}}),
        ([("d", {"k": SHARED, 7: INNER}), ("x", SHARED), ("y", INNER)], {
            "x": {"__type__": "builtins.list", "__same__": "locals.d['k']"},
            "y": {"__type__": "builtins.list", "__same__": "locals.d[7]"}}),
        ([("pair", (SHARED, {"Bearer abcdefghijklmnop": SHARED[1]})), ("inner", SHARED[1])], {"inner": {
            "__type__": "builtins.list", "__same__": "locals.pair[0][1]"}}),
        ([("error", ValueError(SHARED)), ("x", SHARED)], {"x": {
            "__type__": "builtins.list", "__same__": "locals.error.args[0]"}}),
    ]


@pytest.mark.parametrize("pairs, expected", shared_places(), ids=["locals", "field", "self", "key", "index", "args"])
def test_an_object_met_again_in_a_record_is_referred_to(recording, pairs, expected):
    call, _, _ = recorded_locals(recording, pairs)
    for name, held in expected.items():
        assert call[name] == held


def test_references_across_a_records_values_and_their_limits(recording):
    # The return value is written first: the locals refer to it.
    _, arg, back = recorded_locals(recording, [("result", SHARED)], returned=SHARED)
    assert arg == SHARED and back["result"] == {"__type__": "builtins.list", "__same__": "arg"}
    # A cycle is still told as one, and a dict's key is never a place.
    loop = [1]
    loop.append(loop)
    key = (1, 2)
    call, _, _ = recorded_locals(recording, [("loop", loop), ("keyed", {key: 1}), ("key", key)])
    assert call["loop"] == [1, {"__type__": "builtins.list", "__repr__": "[...]"}]
    assert call["key"] == [1, 2]
    # A secret-shaped key is not shown in a path.
    secret = "Bearer abcdefghijklmnop"
    call, _, _ = recorded_locals(recording, [("d", {secret: SHARED}), ("x", SHARED)])
    assert call["x"]["__same__"] == "locals.d[...]" and secret not in repr(call)
    # Past the places a record keeps, an object met again is written again.
    many = [[i] for i in range(serialize.SEEN_LIMIT + 4)]
    call, _, _ = recorded_locals(recording, [("many", many), ("again", many[-1]), ("first", many[0])],
                                 value_scale=8)
    assert call["first"] == {"__type__": "builtins.list", "__same__": "locals.many[0]"}
    assert call["again"] == [len(many) - 1]


PROGRAM = """
    class Basket:
        shown = 0

        def __init__(self, owner, items):
            self.owner, self.items = owner, items

        def __repr__(self):
            Basket.shown += 1
            return "Basket!"

    def weigh(basket):
        return basket

    weigh(Basket("ada", [1, 2]))
"""
BASKET = {"__type__": "prog.Basket", "__fields__": {"owner": "ada", "items": [1, 2]}}


@pytest.mark.parametrize("entry, shown, stored", [
    ("engine", False, BASKET),
    ("vesk run", False, {**BASKET, "__type__": "__main__.Basket"}),
    ("vesk run --repr", True, {"__type__": "__main__.Basket", "__repr__": "Basket!"}),
])
def test_recording_runs_no_repr_of_the_program(recording, tmp_path, entry, shown, stored):
    if entry == "engine":
        namespace = {"__name__": "prog"}
        with recording() as host:
            exec(compile(textwrap.dedent(PROGRAM), __file__, "exec"), namespace)
        assert bool(namespace["Basket"].shown) is shown
        records = recording.decode(host)["frames_of_interest"]
    else:
        from vesk import db

        (tmp_path / "prog.py").write_text(textwrap.dedent(PROGRAM) + "print(Basket.shown)\n")
        database = tmp_path / "t.sqlite3"
        result = subprocess.run([sys.executable, "-m", "vesk", "run", "--db", str(database), *entry.split()[2:],
                                 "prog.py"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        assert (result.stdout.split()[-1] != "0") is shown
        records = [r for part in db.load_trace_parts(database, db.latest_trace_id(database))
                   for r in msgpack.unpackb(part, strict_map_key=False)["frames_of_interest"]]
    call, ret = [r for r in records if r.get("co_name") == "weigh"]
    assert call["locals"] == {"basket": stored} and ret["arg"] == stored
