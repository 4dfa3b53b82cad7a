import json
import random
import sys

import pytest
from support import SPECIALISES_CONSTANT_LOADS, fresh_copy

from kestravel._palvine import replace_in_tuple


def runtime_string(text):
    return "".join(list(text))  # equal to text, but a distinct object


def test_replaces_in_place_and_every_holder_sees_it():
    old, new = object(), object()
    t = (1, old, 2)
    alias = t
    assert replace_in_tuple(t, old, new) is None
    assert alias is t and t == (1, new, 2)


@pytest.mark.parametrize(
    "make_pair",
    [lambda: (1, 1.0), lambda: (runtime_string("kestrel"), runtime_string("kestrel"))],
    ids=["int-float", "equal-strings"],
)
def test_identity_not_equality(make_pair):
    item, equal = make_pair()
    assert item == equal and item is not equal
    t = (equal, item, equal)
    replace_in_tuple(t, item, "new")
    assert t[0] is equal and t[1] == "new" and t[2] is equal


@pytest.mark.parametrize("occurrences", [1, 3, 7], ids=lambda n: f"{n}-occurrences")
def test_every_occurrence_moves_reference_counts_by_n(occurrences):
    item, replacement = object(), object()
    t = tuple([item] * occurrences + [None])
    item_refs, replacement_refs = sys.getrefcount(item), sys.getrefcount(replacement)
    replace_in_tuple(t, item, replacement)
    assert t == tuple([replacement] * occurrences + [None])
    assert sys.getrefcount(item) == item_refs - occurrences
    assert sys.getrefcount(replacement) == replacement_refs + occurrences


def test_replacement_identical_to_item_changes_nothing():
    item = object()
    t = (item, item)
    refs = sys.getrefcount(item)
    replace_in_tuple(t, item, item)
    assert sys.getrefcount(item) == refs
    assert t[0] is item and t[1] is item


@pytest.mark.parametrize("t", [(), (1, 2, "three")], ids=["empty", "absent"])
def test_no_occurrence_leaves_the_tuple_as_it_was(t):
    before = list(t)
    assert replace_in_tuple(t, object(), 0) is None
    assert all(a is b for a, b in zip(t, before, strict=True))


def test_nested_tuples_are_not_searched():
    inner = (None,)
    t = (inner, None)
    replace_in_tuple(t, None, 0)
    assert t == (inner, 0) and inner == (None,)


def test_tuple_subtype_is_accepted():
    class Pair(tuple):
        pass

    item = object()
    p = Pair((item, 1))
    replace_in_tuple(p, item, 2)
    assert p == (2, 1) and type(p) is Pair


@pytest.mark.parametrize("args", [([1], 1, 2), ("ab", "a", "b"), ((1,), 1)], ids=["list", "str", "two-args"])
def test_argument_errors(args):
    with pytest.raises(TypeError):
        replace_in_tuple(*args)


def test_matches_a_plain_python_model():
    rng = random.Random(1013)
    pool = [object() for _ in range(5)] + [1, 1.0, runtime_string("x"), runtime_string("x"), None]
    for _ in range(500):
        values = [rng.choice(pool) for _ in range(rng.randrange(0, 50))]
        item, replacement = rng.choice(pool), rng.choice(pool)
        t = tuple(values)
        replace_in_tuple(t, item, replacement)
        expected = [replacement if v is item else v for v in values]
        assert len(t) == len(expected) and all(a is b for a, b in zip(t, expected, strict=True))


def returns_empty():
    return ""


def makes_returns_empty():
    def inner():
        return ""

    return inner


def yields_empty():
    yield ""


# Each holder has a constants tuple of its own: the compiler shares equal ones between code objects.
def constants_of_a_function():
    f = fresh_copy(returns_empty)
    return f.__code__.co_consts, f


def constants_of_nested_code():
    code = makes_returns_empty.__code__
    nested = [c.replace(co_consts=tuple(list(c.co_consts))) if type(c) is type(code) else c for c in code.co_consts]
    outer = type(returns_empty)(code.replace(co_consts=tuple(nested)), globals())
    (inner,) = [c for c in nested if type(c) is type(code)]
    return inner.co_consts, outer


def constants_of_a_suspended_generator():
    g = fresh_copy(yields_empty)()
    next(g)
    return g.gi_code.co_consts, g


@pytest.mark.parametrize(
    "holder",
    [constants_of_a_function, constants_of_nested_code, constants_of_a_suspended_generator],
    ids=["function", "nested-code", "suspended-generator"],
)
def test_constants_keep_the_immortality_their_loads_were_specialised_for(holder):
    # "" is immortal: a load specialised for it would push a mortal
    # replacement without a reference (and the reverse breaks its count).
    consts, keep = holder()
    mortal = runtime_string("ab")
    if SPECIALISES_CONSTANT_LOADS:
        with pytest.raises(TypeError, match="use replace_constants$"):
            replace_in_tuple(consts, "", mortal)
        assert "" in consts and mortal not in consts
    else:
        replace_in_tuple(consts, "", mortal)
        assert mortal in consts and "" not in consts
    # An ordinary tuple takes any replacement on every version.
    ordinary = ("", 1)
    replace_in_tuple(ordinary, "", mortal)
    assert ordinary == (mortal, 1)
    del keep


HOT_LOOP = """
import _opcode, json, sys
from kestravel._palvine import replace_constants, replace_in_tuple

def fresh(text):
    return "".join(list(text))  # a mortal object made at run time

def loop(n):
    x = None
    for _ in range(n):
        x = "constant"
    return x

code = loop.__code__
slot = code.co_consts.index("constant")
replace_constants(code, tuple(fresh("first") if i == slot else c for i, c in enumerate(code.co_consts)))

def executors():
    found = []
    for offset in range(0, len(code.co_code), 2):
        try:
            found.append(_opcode.get_executor(code, offset))
        except (ValueError, RuntimeError):
            pass
    return sum(e.is_valid() for e in found)

seen = [loop(20000), executors()]
if sys.argv[1] == "replace_constants":
    replace_constants(code, tuple(fresh("second") if i == slot else c for i, c in enumerate(code.co_consts)))
else:
    replace_in_tuple(code.co_consts, code.co_consts[slot], fresh("second"))
seen.append(loop(20000))
print(json.dumps(seen))
"""


@pytest.mark.skipif(
    not (hasattr(sys, "_jit") and sys._jit.is_available()), reason="this interpreter is built without the JIT"
)
@pytest.mark.parametrize("change", ["replace_constants", "replace_in_tuple"])
def test_hot_loop_compiled_by_the_jit_loads_the_new_constant(python, change):
    # The executor copies the constant's address; the old one dies with its tuple.
    seen = json.loads(python(HOT_LOOP, argv=[change], env={"PYTHON_JIT": "1", "PYTHONMALLOC": "debug"}))
    assert seen == ["first", 1, "second"]
