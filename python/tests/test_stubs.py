"""The typing stub of the extension module matches the real signatures."""

import ast
import inspect
import pathlib

import pytest

import quorvel
import quorvel._quorvel as ext

STUB = pathlib.Path(quorvel.__file__).parent / "_quorvel.pyi"


def stub_functions():
    """(owner, name, parameters) of every function in the stub."""
    tree = ast.parse(STUB.read_text())
    found = []

    def params(function):
        args = function.args
        names = [(a.arg, "positional_only") for a in args.posonlyargs]
        defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
        names += [(a.arg, "default" if d is not None else "required") for a, d in zip(args.args, defaults)]
        if args.kwarg:
            names.append(("**" + args.kwarg.arg, "var"))
        return [(n, kind) for n, kind in names if n not in ("self", "cls")]

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found.append((None, node.name, params(node)))
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not any(
                    isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list
                ):
                    found.append((node.name, item.name, params(item)))
    return found


def runtime_params(obj):
    result = []
    for p in inspect.signature(obj).parameters.values():
        if p.name in ("self", "cls"):
            continue
        if p.kind is p.VAR_KEYWORD:
            result.append(("**" + p.name, "var"))
        elif p.kind is p.POSITIONAL_ONLY:
            result.append((p.name, "positional_only"))
        else:
            result.append((p.name, "required" if p.default is p.empty else "default"))
    return result


@pytest.mark.parametrize("owner, name, params", stub_functions(), ids=lambda v: str(v))
def test_stub_signature_matches_the_module(owner, name, params):
    if owner is None:
        target = getattr(ext, name)
    elif name == "__init__":
        target = getattr(ext, owner)
    else:
        target = getattr(getattr(ext, owner), name)
    assert runtime_params(target) == params


def test_every_public_callable_is_in_the_stub():
    stubbed = {(owner, name) for owner, name, _ in stub_functions()}
    for name in ext.__all__:
        obj = getattr(ext, name)
        if isinstance(obj, type):
            for member, value in vars(obj).items():
                if not member.startswith("_") and callable(getattr(obj, member)) and not isinstance(value, property):
                    assert (name, member) in stubbed, f"{name}.{member}"
        elif callable(obj):
            assert (None, name) in stubbed, name


def test_the_package_is_marked_typed():
    assert (STUB.parent / "py.typed").is_file()
