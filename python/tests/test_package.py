"""The package as shipped: version, no test hooks, type stubs against what the module
really has, thread safety of one adapter shared by threads, and the plotting example."""

import ast
import dataclasses
import inspect
import json
import os
import pathlib
import re
import struct
import subprocess
import sys
import threading

import pytest

import qorvex
from conftest import SHIPPED_PACKAGE, SHIPPED_PYTHONPATH, SOURCE_DIR, png_texts

# The files as shipped; the tests import the tests' build, which adds qorvex._qorvex._testing.
PACKAGE = SHIPPED_PACKAGE
TEST_HOOKS = {"_testing"}


def test_version_is_the_projects():
    cmake = (SOURCE_DIR / "CMakeLists.txt").read_text()
    assert qorvex.__version__ == re.search(r"project\(qorvex VERSION ([0-9.]+)", cmake).group(1)


def test_package_files():
    names = {p.name for p in PACKAGE.iterdir()}
    assert {"__init__.py", "__init__.pyi", "_qorvex.pyi", "py.typed"} <= names
    assert any(n.startswith("_qorvex.") and n.endswith(".so") for n in names)


def stub_names(path):
    """Every name a stub file defines at its top level: classes, functions, variables
    and aliases (imports are not names of the module)."""
    names = set()
    for node in ast.parse(path.read_text()).body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets)
    return names


def module_names(names):
    """The names a stub must cover: all but the interpreter's own dunders."""
    return {n for n in names if not n.startswith("__") or n == "__version__"}


# Run by the shipped package's interpreter, from an empty folder: what its extension has.
SHIPPED_NAMES = r"""
import json, qorvex, qorvex._qorvex as m
print(json.dumps({"package": qorvex.__file__, "module": m.__file__, "names": dir(m),
                  "kestrix": dir(m.Kestrix), "drive": dir(m.Drive)}))
"""


def test_the_shipped_module_has_no_test_hooks(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(SHIPPED_PYTHONPATH))
    proc = subprocess.run([sys.executable, "-c", SHIPPED_NAMES], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    shipped = json.loads(proc.stdout)
    assert pathlib.Path(shipped["package"]).parent == SHIPPED_PACKAGE
    # Exactly the names of its stub: no hook, and nothing the stub leaves out.
    assert module_names(shipped["names"]) == stub_names(SHIPPED_PACKAGE / "_qorvex.pyi")
    # Its classes have no private members either (the old Kestrix._native_read_ns).
    assert [n for n in shipped["kestrix"] + shipped["drive"] if n.startswith("_") and not n.startswith("__")] == []
    # Not even their text: the hooks' code is in the tests' build alone.
    binary = pathlib.Path(shipped["module"]).read_bytes()
    for text in (b"_testing", b"stretch_timeouts", b"native_read"):
        assert text not in binary, text
    # The tests' build is the same objects with the hooks added, and nothing else.
    assert module_names(dir(qorvex._qorvex)) - TEST_HOOKS == module_names(shipped["names"])
    assert set(dir(qorvex._qorvex._testing)) >= {"stretch_timeouts", "native_read_ns"}


def test_extension_stub_names_exactly_what_the_module_has():
    stub = stub_names(PACKAGE / "_qorvex.pyi")
    module = module_names(dir(qorvex._qorvex)) - TEST_HOOKS
    assert stub - module == set(), "named in _qorvex.pyi, missing from qorvex._qorvex"
    assert module - stub == set(), "in qorvex._qorvex, missing from _qorvex.pyi"
    # The package's stubs take from the extension only what it has.
    tree = ast.parse((PACKAGE / "__init__.pyi").read_text())
    imported = {alias.name for node in tree.body if isinstance(node, ast.ImportFrom) and node.module == "_qorvex"
                for alias in node.names}
    assert imported and imported <= module and imported <= set(qorvex.__all__)


def stub_classes(path):
    """{class name: {member: [parameter names] or None for attributes}} and the
    module-level functions of a stub file."""
    tree = ast.parse(path.read_text())
    classes, functions = {}, {}

    def params(fn):
        a = fn.args
        names = [x.arg for x in a.posonlyargs + a.args + a.kwonlyargs]
        if a.vararg:
            names.append("*" + a.vararg.arg)
        return [n for n in names if n != "self"]

    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = {}
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    members[item.name] = params(item)
                elif isinstance(item, ast.AnnAssign):
                    members[item.target.id] = None
                elif isinstance(item, ast.Assign):
                    members[item.targets[0].id] = None
            classes[node.name] = members
        elif isinstance(node, ast.FunctionDef):
            functions[node.name] = params(node)
    return classes, functions


def doc_params(obj):
    """Parameter names from the signature line that starts every docstring of the
    extension (pybind11's own signatures are switched off)."""
    first = obj.__doc__.splitlines()[0]
    inside = first[first.index("(") + 1:first.rindex(") ->")]
    names = []
    depth = 0
    current = ""
    for ch in inside + ",":
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            part = current.strip()
            current = ""
            if part and part != "*":
                names.append(part.split(":")[0].split("=")[0].strip())
            continue
        current += ch
    return names


EXTENSION_CLASSES = ["Kestrix", "Drive", "State", "LoopScope"]


@pytest.mark.parametrize("name", EXTENSION_CLASSES)
def test_extension_stubs_match_the_module(name):
    classes, _ = stub_classes(PACKAGE / "_qorvex.pyi")
    cls = getattr(qorvex, name)
    public = {n for n in dir(cls) if not n.startswith("__") or n in ("__enter__", "__exit__", "__init__")}
    public -= {n for n in dir(object) if n != "__init__"}
    if not any(n == "__init__" for n in classes[name]):
        public.discard("__init__")
    assert public == set(classes[name]) - {"__eq__", "__hash__"}, f"{name}: stub and module differ"
    for member, stub_params in classes[name].items():
        attr = inspect.getattr_static(cls, member)
        if stub_params is None or isinstance(attr, property) or member in ("__eq__", "__hash__"):
            continue
        documented = doc_params(getattr(cls, member))
        if member == "__exit__":
            assert documented == ["*exc_info"]
        else:
            assert documented == stub_params, f"{name}.{member}"


def test_package_stub_names_match_the_package():
    classes, functions = stub_classes(PACKAGE / "__init__.pyi")
    assert set(qorvex.__all__) == set(classes) | set(functions) | {
        "Drive", "Error", "Kestrix", "LoopScope", "State", "__version__", "builtin_image_size", "max_image_size",
        "max_image_file_size", "register_size", "AdapterNotFoundError", "BusyError", "FirmwareTooOldError", "LinkLostError",
        "NoAnswerError", "NotADeviceError", "PermissionDeniedError"}
    assert classes["Reg"] == {m.name: None for m in qorvex.Reg}
    assert set(classes["Mode"]) == {m.name for m in qorvex.Mode}
    assert list(classes["Diagnostics"]) == [f.name for f in qorvex.Diagnostics.__dataclass_fields__.values()]
    assert functions["flash"] == list(inspect.signature(qorvex.flash).parameters)
    _, ext_functions = stub_classes(PACKAGE / "_qorvex.pyi")
    assert functions["read_image"] == list(inspect.signature(qorvex.read_image).parameters)
    for fn in ("register_size", "_register_table", "_flash", "_read_image"):
        assert doc_params(getattr(qorvex._qorvex, fn)) == ext_functions[fn]


def test_stubs_and_package_take_the_same_register_catalogue():
    # Reg and Diagnostics come from the library's register catalogue: into the stubs when
    # the package is built, into the package when it is imported. Values and types agree.
    tree = ast.parse((PACKAGE / "__init__.pyi").read_text())
    stub = {node.name: node.body for node in tree.body if isinstance(node, ast.ClassDef)}
    members = {a.targets[0].id: a.value.value for a in stub["Reg"] if isinstance(a, ast.Assign)}
    assert members == {m.name: m.value for m in qorvex.Reg}
    assert [int(m) for m in qorvex.Reg] == sorted(int(m) for m in qorvex.Reg)
    fields = [(a.target.id, a.annotation.id) for a in stub["Diagnostics"] if isinstance(a, ast.AnnAssign)]
    assert fields == [(f.name, f.type) for f in dataclasses.fields(qorvex.Diagnostics)]
    kinds = dict(fields)
    assert (kinds["reg0010"], kinds["temperature"], kinds["statusWord"]) == ("bytes", "float", "int")
    assert qorvex.Diagnostics.__module__ == "qorvex"
    assert qorvex.Diagnostics.__dataclass_params__.frozen


def test_every_register_of_the_library_by_name():
    assert len(qorvex.Reg) == 99
    assert qorvex.Reg.temperature == 0x807 and qorvex.Reg["regEF01"] == 0xEF01
    for reg in qorvex.Reg:
        assert qorvex.register_size(reg.name) == qorvex.register_size(int(reg)) > 0


def test_threads_sharing_one_adapter_take_turns(kestrix):
    # Two threads read different registers of different drives as fast as they can,
    # a third reads a drive record meanwhile. The adapter object is used by one thread at
    # a time, so every answer goes to the read that asked for it. (On a machine too busy
    # for the drive's 10 ms, a read may miss its answer, None, and that late answer may
    # then pass for the next read's: at most one wrong value per miss, and only ever the
    # other thread's value.)
    assert kestrix.add(11) and kestrix.write(11, "currentLimit", 7.25)
    expected = {10: 10, 11: 7.25}
    results = {10: [], 11: []}
    errors = []

    def worker(can_id, register):
        try:
            for _ in range(300):
                results[can_id].append(kestrix.read(can_id, register))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(10, "canId")),
               threading.Thread(target=worker, args=(11, "currentLimit")),
               threading.Thread(target=lambda: [kestrix.drive(11).state for _ in range(20000)])]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors
    assert len(results[10]) == len(results[11]) == 300
    misses = sum(v is None for values in results.values() for v in values)
    wrong = [(can_id, v) for can_id, values in results.items() for v in values
             if v is not None and v != expected[can_id]]
    assert len(wrong) <= misses, wrong
    # The other thread's value, as stored at the other drive, read as this register's type.
    as_other = {10: struct.unpack("<I", struct.pack("<f", 7.25))[0], 11: struct.unpack("<f", struct.pack("<I", 10))[0]}
    assert all(v == as_other[can_id] for can_id, v in wrong), wrong


def test_record_plot_example(sim_factory, tmp_path):
    pytest.importorskip("matplotlib")
    import matplotlib.image

    sim = sim_factory("--drives", "10,11,12", "--position-step", "0.001")
    out = tmp_path / "plot.png"
    example = SOURCE_DIR / "python" / "examples" / "record_plot.py"
    proc = subprocess.run([sys.executable, str(example), sim.pty, str(out), "--seconds", "1"],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert re.search(r"recorded \d+ samples of 3 drives", proc.stdout)
    # They moved (a slow loop may find a drive passing 0 at the end of its run).
    furthest = [float(m) for m in re.findall(r"furthest from 0 ([0-9.]+)", proc.stdout)]
    assert len(furthest) == 3 and all(p > 0.01 for p in furthest), proc.stdout
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert matplotlib.image.imread(str(out)).shape[:2] == (600, 900)
    # The picture carries the numbers the run printed (the library's own lines aside).
    summary = [line for line in proc.stdout.splitlines() if line.startswith(("recorded ", "drive "))]
    assert len(summary) == 4 and png_texts(out)["Description"] == "\n".join(summary)
    report = sim.stop()
    assert all(report.drive(i, "updates") > 100 for i in (10, 11, 12))
