"""Checks the floors of the Python package: each folder of src/orvatensors
imports only itself and the folders below it, and no modules import each
other in a circle (imports inside functions count as well).

    python3 scripts/check_layers.py [src/orvatensors]

Prints each upward import and each circle, and exits with status 1 if there
is any. The floors, lowest first, are FLOORS; the package's own top-level
modules (__init__, __main__, and the bridges torch and transformers) stand above them all, and the native
module cpp below them all."""
from __future__ import annotations

import ast
import sys
from pathlib import Path

FLOORS = ["storage", "formats", "signing", "loading", "saving", "checkpoints", "cli"]
PACKAGE = "orvatensors"
NATIVE, TOP = -1, len(FLOORS)


def module_names(root: Path) -> dict[str, Path]:
    names = {}
    for path in root.rglob("*.py"):
        parts = list(path.relative_to(root).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        names[".".join([PACKAGE, *parts])] = path
    names[f"{PACKAGE}.cpp"] = root / "cpp.pyi"
    return names


def floor(module: str) -> int:
    parts = module.split(".")
    if module == f"{PACKAGE}.cpp":
        return NATIVE
    if len(parts) > 1 and parts[1] in FLOORS:
        return FLOORS.index(parts[1])
    return TOP


def imports(path: Path, module: str, known: dict[str, Path]) -> list[tuple[str, int]]:
    """(imported module, line) for every import of the package in the file."""
    package = module if path.name == "__init__.py" else module.rsplit(".", 1)[0]
    found = []
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            found += [(alias.name, node.lineno) for alias in node.names if alias.name.split(".")[0] == PACKAGE]
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                base = ".".join(package.split(".")[:len(package.split(".")) - node.level + 1] + ([base] if base else []))
            if base.split(".")[0] != PACKAGE:
                continue
            for alias in node.names:
                child = f"{base}.{alias.name}"
                found.append((child if child in known else base, node.lineno))
    return found


def circles(edges: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected groups of more than one module (Tarjan)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    groups: list[list[str]] = []

    def visit(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in sorted(edges.get(node, ())):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return groups


def check(root: Path) -> list[str]:
    known = module_names(root)
    problems = []
    edges: dict[str, set[str]] = {}
    for module, path in sorted(known.items()):
        if path.suffix != ".py":
            continue
        for target, line in imports(path, module, known):
            if target == module:
                continue
            edges.setdefault(module, set()).add(target)
            if floor(target) > floor(module):
                problems.append(f"{path}:{line}: {module} imports {target}, a floor above it")
    # A package's __init__ runs before its modules: the edge into it from its own modules is not a circle.
    plain = {source: {t for t in targets if not source.startswith(t + ".")} for source, targets in edges.items()}
    problems += [f"circle of imports: {' -> '.join(group)}" for group in circles(plain)]
    return problems


def main(argv: list[str]) -> int:
    root = Path(argv[1] if len(argv) > 1 else Path(__file__).resolve().parent.parent / "src" / PACKAGE)
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"{root}: {len(FLOORS)} floors, no upward import and no circle")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
