"""The type stub of the native module describes every entry with the arity
the module registers, and the package's public API is annotated."""
import ast
import inspect
import re

import tomllib

import orvatensors
from conftest import BUILD_DIR, ROOT
from orvatensors import cpp

STUB = ROOT / "src" / "orvatensors" / "cpp.pyi"


def stub_entries():
    tree = ast.parse(STUB.read_text())
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    classes = {n.name: {m.name: m for m in n.body if isinstance(m, ast.FunctionDef)}
               for n in tree.body if isinstance(n, ast.ClassDef)}
    return functions, classes


def arity(node):
    args = node.args
    return len(args.posonlyargs) + len(args.args) - (1 if args.args and args.args[0].arg == "self" else 0)


def test_stub_covers_all_40_functions_and_6_classes():
    functions, classes = stub_entries()
    assert len(functions) == 40 and list(classes) == ["gds_device_buffer", "nogds_file_reader", "gds_file_handle",
                                                      "gds_file_reader", "cpp_metrics", "sha256_stream"]
    present = [name for name in vars(cpp) if not name.startswith("__")]
    assert set(present) <= set(functions) | set(classes)
    for name in present:
        if name in functions:
            signature = cpp.__dict__[name].__doc__.splitlines()[0]
            registered = 0 if signature.startswith(f"{name}()") else signature.split("->")[0].count(":")
            assert arity(functions[name]) == registered, name
    assert [n for n in functions if n in present] == [n for n in present if n in functions]  # same order


def test_public_api_is_annotated():
    for name in ("load_file", "save_file", "open", "convert_file", "edit_metadata"):
        signature = inspect.signature(getattr(orvatensors, name))
        assert signature.return_annotation is not inspect.Signature.empty, name
        assert all(p.annotation is not inspect.Parameter.empty for p in signature.parameters.values()), name
    assert (STUB.parent / "py.typed").exists()
    assert re.search(r"def load_file\(path", inspect.getsource(orvatensors.checkpoints.load_file))


def test_the_typed_package_ships_whole():
    """py.typed, the stub and every subpackage reach the build tree, and the
    wheel takes the package folder as it is."""
    source = ROOT / "src" / "orvatensors"
    wanted = {p.relative_to(source) for p in source.rglob("*") if p.suffix in (".py", ".pyi") or p.name == "py.typed"}
    assert {"py.typed", "cpp.pyi", "formats/__init__.py", "cli/__init__.py"} <= {str(p) for p in wanted}
    built = BUILD_DIR / "python" / "orvatensors"
    assert sorted(p for p in wanted if not (built / p).is_file()) == []
    folders = {p.parent for p in wanted} - {p.parent for p in wanted if p.name == "__init__.py"}
    assert folders == set()  # no folder without __init__.py: every subpackage is a package
    settings = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["scikit-build"]
    assert settings["wheel"]["packages"] == ["src/orvatensors"] and not settings["wheel"].get("exclude")
