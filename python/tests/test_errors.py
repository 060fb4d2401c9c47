"""Error mapping: exception classes found by name in quorvel._errors."""

import subprocess
import sys
import textwrap

import quorvel._quorvel as ext
from quorvel import Config, ConfigError

# Loads the extension alone, without its package, so quorvel._errors starts
# out missing; then supplies the module, first broken, then whole.
STANDALONE = textwrap.dedent(
    """
    import importlib.machinery, importlib.util, sys, types

    loader = importlib.machinery.ExtensionFileLoader("_quorvel", sys.argv[1])
    spec = importlib.util.spec_from_file_location("_quorvel", sys.argv[1], loader=loader)
    ext = importlib.util.module_from_spec(spec)
    loader.exec_module(ext)

    def attempt(label):
        try:
            ext.Config.lan()
        except BaseException as error:
            print(label, type(error).__name__, error.args)

    # The installed package would be found; a None entry makes the import fail.
    sys.modules["quorvel"] = None
    attempt("absent")
    package = types.ModuleType("quorvel")
    package.__path__ = []
    errors = types.ModuleType("quorvel._errors")
    sys.modules["quorvel"] = package
    sys.modules["quorvel._errors"] = errors
    attempt("no class")
    errors.ConfigError = "not a class"
    attempt("not a class")

    class ConfigError(ValueError):
        def __init__(self, message, field):
            super().__init__(message, field)

    errors.ConfigError = ConfigError
    attempt("class")
    # Conversion errors that need no class of the module still work.
    try:
        ext.Config.lan(bogus=1)
    except TypeError as error:
        print("builtin", error.args)
    """
)


def test_classes_come_from_the_errors_module_and_a_failed_import_is_retried():
    run = subprocess.run(
        [sys.executable, "-c", STANDALONE, ext.__file__], capture_output=True, text=True, check=True
    )
    lines = run.stdout.splitlines()
    keys = "are required unless insecure_plaintext is set, or local() binds loopback"
    assert lines[0].startswith("absent ModuleNotFoundError (")
    assert lines[1].startswith("no class AttributeError (")
    assert lines[2].startswith("not a class TypeError (")
    assert lines[3] == f"class ConfigError ('keys {keys}', 'keys')"
    assert lines[4] == "builtin ('unknown config field bogus',)"


def test_config_error_carries_the_message_and_the_field():
    try:
        Config.local(nacks=1)
    except ConfigError as error:
        assert error.args == ("nacks must be True or False", "nacks")
        assert str(error) == "nacks must be True or False"
        assert error.field == "nacks"
        # The failed conversion's own exception is dropped, not chained.
        assert error.__context__ is None and error.__cause__ is None
    else:
        raise AssertionError("accepted")
