import gc
import json
import sys
import textwrap
import threading
import weakref

import pytest
from support import RETIRES_REPLACED_CONSTANTS, Marker, fresh_copy, loaded_after_self_swap, self_swapper, with_x_as

from kestravel._palvine import replace_constants


def returns_x():
    return "x"


def make_function():
    return fresh_copy(returns_x)


def test_function_runs_with_new_constants_and_code_keeps_identity():
    f = make_function()
    code = f.__code__
    old = code.co_consts
    new = tuple("y" if c == "x" else c for c in old)
    old_refs, new_refs = sys.getrefcount(old), sys.getrefcount(new)
    assert replace_constants(code, new) is None
    assert f.__code__ is code and code.co_consts is new
    assert f() == "y"
    assert sys.getrefcount(new) == new_refs + 1
    assert sys.getrefcount(old) == old_refs - 1


def test_current_tuple_changes_nothing():
    code = make_function().__code__
    consts = code.co_consts
    refs = sys.getrefcount(consts)
    replace_constants(code, consts)
    assert code.co_consts is consts
    assert sys.getrefcount(consts) == refs


def test_empty_tuples():
    code = compile("pass", "<s>", "exec").replace(co_consts=())
    replace_constants(code, ())
    assert code.co_consts == ()


def test_tuple_subtype_is_installed_as_it_is():
    class Consts(tuple):
        pass

    code = make_function().__code__
    new = Consts(code.co_consts)
    replace_constants(code, new)
    assert code.co_consts is new


@pytest.mark.parametrize("delta", [-1, 1], ids=["shorter", "longer"])
def test_length_mismatch_changes_nothing(delta):
    code = make_function().__code__
    old = code.co_consts
    new = old[:-1] if delta < 0 else old + (None,)
    old_refs, new_refs = sys.getrefcount(old), sys.getrefcount(new)
    with pytest.raises(ValueError, match="^Constants tuple size mismatch$"):
        replace_constants(code, new)
    assert code.co_consts is old
    assert (sys.getrefcount(old), sys.getrefcount(new)) == (old_refs, new_refs)


@pytest.mark.parametrize(
    "args",
    [
        lambda f: (f.__code__, list(f.__code__.co_consts)),
        lambda f: (f, f.__code__.co_consts),
        lambda f: (f.__code__,),
        lambda f: (f.__code__, f.__code__.co_consts, None),
    ],
    ids=["list-consts", "function-code", "one-arg", "three-args"],
)
def test_argument_errors_change_nothing(args):
    f = make_function()
    old = f.__code__.co_consts
    with pytest.raises(TypeError):
        replace_constants(*args(f))
    assert f.__code__.co_consts is old and f() == "x"


def test_running_frame_keeps_its_constants_until_a_later_call_finds_none():
    f = self_swapper()
    marker = Marker()
    replace_constants(f.__code__, with_x_as(f, marker))
    dead = weakref.ref(marker)
    # The frame swaps its own constants, then loads one.
    assert f(f.__code__, with_x_as(f, "y")) is loaded_after_self_swap(marker, "y")
    del marker
    gc.collect()
    assert (dead() is not None) == RETIRES_REPLACED_CONSTANTS, "the tuple a running frame used was released"
    replace_constants(f.__code__, with_x_as(f, "z"))
    assert dead() is None
    assert f(f.__code__, f.__code__.co_consts) == "z"


def test_calls_that_returned_keep_none_of_their_swapped_constants():
    # Each call swaps its own constants while its frame runs, so the old tuple
    # is retired; once the call has returned no frame can read it any more.
    f = self_swapper()
    code = f.__code__
    alive = []
    for _ in range(100_000):
        marker = Marker()
        alive.append(weakref.ref(marker))
        f(code, with_x_as(f, marker))
    del marker
    assert sum(ref() is not None for ref in alive) <= 3


def test_retired_constants_die_with_the_code_object():
    f = self_swapper()
    marker = Marker()
    replace_constants(f.__code__, with_x_as(f, marker))
    dead = weakref.ref(marker)
    f(f.__code__, with_x_as(f, "y"))
    del marker, f
    gc.collect()
    assert dead() is None


def blocks_in_c_then_loads(started, lock):
    started.set()
    lock.acquire()  # a C call: the frame does not reload its constants after it
    return "x"


def copy_loading_a_marker(function):
    """A fresh copy of function whose "x" constant is a new Marker, and a weak reference to that marker."""
    f = fresh_copy(function)
    marker = Marker()
    replace_constants(f.__code__, with_x_as(f, marker))
    return f, weakref.ref(marker)


def test_frame_running_in_another_thread_keeps_its_constants():
    f, dead = copy_loading_a_marker(blocks_in_c_then_loads)
    started, lock, result = threading.Event(), threading.Lock(), []
    lock.acquire()
    worker = threading.Thread(target=lambda: result.append(f(started, lock)))
    worker.start()
    assert started.wait(timeout=60)
    replace_constants(f.__code__, with_x_as(f, "y"))
    gc.collect()
    assert (dead() is not None) == RETIRES_REPLACED_CONSTANTS
    lock.release()
    worker.join(timeout=60)
    assert result == [loaded_after_self_swap(dead(), "y")]


# Constants that the evaluation loop uses without a reference of its own while
# a swap runs: each swap drops the last reference to the old one, which the
# debug allocator poisons if it is released. In each script, a call of use()
# swaps its own constants for equal copies while it runs.
BORROWED_CONSTANTS = {
    # 3.11 caches the frame's tuple across the C call; from 3.12 the load reads the new one.
    "loaded-after-a-c-call": """
        def use():
            replace_constants(use_code, fresh_copy(use_code.co_consts))
            return "a b"
    """,
    # 3.11 and 3.12 keep a call's keyword names, from the caller's constants,
    # across the profiler's "c_call" event (3.13 takes them from the stack).
    "keyword-names-at-c_call": """
        def use():
            return sorted([1, 3, 2], key=None, reverse=True)

        def profile(frame, event, arg):
            if event == "c_call" and frame.f_code is use_code:
                replace_constants(use_code, fresh_copy(use_code.co_consts))

        sys.setprofile(profile)
    """,
    # 3.12 and 3.13 fire the "return" event of RETURN_CONST before they own the value.
    "return-const-at-return-event": """
        def use():
            return 12.5

        def trace(frame, event, arg):
            if event == "return" and frame.f_code is use_code:
                replace_constants(use_code, fresh_copy(use_code.co_consts))
            return trace

        sys.settrace(trace)
    """,
    # 3.14 specialises each load by whether the first constant it meets is
    # immortal (LOAD_CONST_IMMORTAL then keeps no reference) and never looks
    # again; here a swap puts a mortal constant where an immortal one was.
    "mortal-constant-at-an-immortal-load": """
        def swap():
            replace_constants(use_code, fresh_copy(originals))

        def use():
            x = "a b"
            swap()  # a Python call: this frame holds no tuple in the loop's C locals
            return x

        use_code = use.__code__
        originals = use_code.co_consts
        replace_constants(use_code, tuple("" if c == "a b" else c for c in originals))
        use()  # its load meets "", immortal; the swap puts "a b" back, mortal
    """,
}


@pytest.mark.parametrize("hazard", BORROWED_CONSTANTS)
def test_constant_used_without_a_reference_across_a_swap_stays_alive(python, hazard):
    script = (
        """
import sys
from kestravel._palvine import replace_constants

def fresh_copy(consts):
    # Equal constants in new objects, so that the old ones die with the old tuple.
    return tuple(tuple(list(c)) if type(c) is tuple else float(repr(c)) if type(c) is float
                 else "".join(list(c)) if type(c) is str and len(c) > 1 else c for c in consts)
"""
        + textwrap.dedent(BORROWED_CONSTANTS[hazard])
        + """
use_code = use.__code__
first = use()
results = [use() for _ in range(500)]
sys.setprofile(None)
sys.settrace(None)
print(all(r == first for r in results), repr(first))
"""
    )
    out = python(script, env={"PYTHONMALLOC": "debug"}).strip().split(maxsplit=1)
    assert out == [
        "True",
        {
            "loaded-after-a-c-call": "'a b'",
            "keyword-names-at-c_call": "[3, 2, 1]",
            "return-const-at-return-event": "12.5",
            "mortal-constant-at-an-immortal-load": "'a b'",
        }[hazard],
    ]


def returns_x_after_calling(callee, code, new):
    callee(code, new)  # an inlined call to a Python function: this frame reloads its constants after it
    return "x"


def test_frame_paused_in_a_python_call_holds_no_constants():
    f, dead = copy_loading_a_marker(returns_x_after_calling)
    swap_in_python = lambda code, new: replace_constants(code, new)  # noqa: E731
    assert f(swap_in_python, f.__code__, with_x_as(f, "y")) == "y"
    gc.collect()
    assert dead() is None, "a tuple that no frame could be reading was kept"


MANY_FRAMES = """
import gc, json, sys, threading, time, weakref
from kestravel._palvine import replace_constants

THREADS, DEPTH, SWAPS = 20, 40, 3000  # far more frames than one search visits
go = threading.Event()
ready = threading.Barrier(THREADS + 1)

def deep(n):
    if n:
        return deep(n - 1)
    ready.wait()
    go.wait()

# The oldest thread, so the last that a search visits: only sweeps see it.
release, result, started = threading.Lock(), [], threading.Event()
release.acquire()
def loads_after_a_c_call():
    ready.wait()
    started.set()
    release.acquire()  # the frame stays in its loop: it holds its constants tuple
    return "original"
# Constants of its own, too many for the tuple free list, so a released tuple is poisoned.
code = loads_after_a_c_call.__code__
consts = tuple("".join(["orig", "inal"]) if c == "original" else c for c in code.co_consts)
loads_after_a_c_call = type(loads_after_a_c_call)(code.replace(co_consts=consts + (None,) * 30), globals())
del code, consts
holder = threading.Thread(target=lambda: result.append(loads_after_a_c_call()))
holder.start()
threads = [threading.Thread(target=deep, args=(DEPTH,)) for _ in range(THREADS - 1)]
for t in threads:
    t.start()
ready.wait()
started.wait()
held = loads_after_a_c_call.__code__
# Swapping starts once the holder is on its release.acquire() line: it reloads
# no constants from there on.
acquire_line = held.co_firstlineno + 3
while (frame := sys._current_frames()[holder.ident]).f_code is not held or frame.f_lineno != acquire_line:
    time.sleep(0.001)
del frame
for i in range(SWAPS // 10):
    replace_constants(held, tuple("".join(["swapped", str(i)]) if c == "original" or str(c).startswith("swapped")
                                  else c for c in held.co_consts))

class Marker:
    pass

def idle():
    return None

code = idle.__code__
alive, most = [], 0
for i in range(SWAPS):
    marker = Marker()
    alive.append(weakref.ref(marker))
    replace_constants(code, (marker,))
    del marker
    alive = [ref for ref in alive if ref() is not None]
    most = max(most, len(alive))
go.set()
release.release()
for t in threads + [holder]:
    t.join()
replace_constants(code, (None,))  # few frames now: the search sees them all
gc.collect()
print(json.dumps({"most": most, "left": sum(ref() is not None for ref in alive), "held": result}))
"""


def test_retired_tuples_stay_bounded_in_a_process_with_many_frames(python):
    result = json.loads(python(MANY_FRAMES, env={"PYTHONMALLOC": "debug"}))
    # Past the search budget the old tuples are kept unverified until a sweep,
    # which a few dozen of them start; then all go, but for the one a frame reads.
    assert (1 < result["most"] <= 200 if RETIRES_REPLACED_CONSTANTS else result["most"] == 1) and result["left"] == 0
    assert result["held"] == [loaded_after_self_swap("original", "swapped299")]  # the last of SWAPS // 10
