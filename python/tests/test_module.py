"""The installed package: the extension's set-up and the exception classes."""

import base64
import pathlib
import pickle
import subprocess
import sys

import pytest

import quorvel
import quorvel._errors as errors
import quorvel._quorvel as ext

SOURCE_PACKAGE = pathlib.Path(__file__).resolve().parents[1] / "quorvel"


def test_imports_the_installed_package_not_the_source_tree():
    # The source tree has no built extension; testing it would test nothing.
    assert pathlib.Path(quorvel.__file__).resolve().parent != SOURCE_PACKAGE
    assert pathlib.Path(ext.__file__).resolve().parent == pathlib.Path(quorvel.__file__).resolve().parent


def test_module_attributes():
    assert ext.wire_version() == 1
    assert ext.__version__ == "0.4.0"
    assert ext.__all__ == [
        "Config",
        "Node",
        "EventSub",
        "wire_version",
        "generate_key",
        "route_to_python",
        "route_to_stderr",
        "drain_logs",
        "wait_logs",
        "wait_logs_blocking",
        "__version__",
    ]
    for name in ext.__all__:
        assert hasattr(ext, name), name


FUNCTION_SIGNATURES = [
    ("wire_version", "()", "Wire format version spoken by this build."),
    ("generate_key", "()", "A new random 32-byte key from the OS's secure random source, as padded base64."),
    ("route_to_python", "(level)", "Sends logs at `level` and above to the buffer instead of stderr."),
    ("route_to_stderr", "()", "Sends logs back to stderr at the `QUORVEL_LOG` level."),
    (
        "drain_logs",
        "()",
        "Takes every buffered record as `(level, target, message)`, and how many were dropped since\n"
        "the last call because the buffer was full.",
    ),
    ("wait_logs", "()", "Resolves once a record is buffered."),
    (
        "wait_logs_blocking",
        "(timeout)",
        "Blocks up to `timeout` seconds, with the GIL released, until a record is buffered; `True`\nif one is.",
    ),
]


@pytest.mark.parametrize("name, signature, doc", FUNCTION_SIGNATURES)
def test_functions_carry_their_signatures_and_docs(name, signature, doc):
    function = getattr(ext, name)
    assert function.__module__ == ext.__name__
    assert function.__text_signature__ == signature
    assert function.__doc__.startswith(doc)


def test_generate_key_doc_hands_the_returned_text_to_the_caller():
    doc = ext.generate_key.__doc__
    assert "wipe" in doc and "caller" in doc


CLASSES = [
    ("Config", "quorvel", "Settings for a cluster node, validated as a whole when built."),
    ("Node", "quorvel._quorvel", "A running node. Created by `Node.start` or `Node.start_blocking`."),
    ("EventSub", "quorvel._quorvel", "One subscription to a node's events."),
]


@pytest.mark.parametrize("name, module, doc", CLASSES)
def test_classes_carry_their_names_and_docs(name, module, doc):
    cls = getattr(ext, name)
    assert cls.__name__ == name
    assert cls.__module__ == module
    assert cls.__doc__.startswith(doc)


@pytest.mark.parametrize("name", ["Node", "EventSub"])
def test_node_and_event_sub_cannot_be_made_from_python(name):
    cls = getattr(ext, name)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)


def test_generate_key_gives_fresh_32_byte_keys():
    keys = {ext.generate_key() for _ in range(16)}
    assert len(keys) == 16
    for key in keys:
        assert isinstance(key, str)
        assert len(key) == 44
        assert key.endswith("=")
        assert len(base64.b64decode(key, validate=True)) == 32


def binding_classes(base):
    return {cls.__name__: cls for cls in base.__subclasses__() if cls.__module__ == ext.__name__}


def test_panic_classes_stay_out_of_ordinary_error_handling():
    # A broken invariant of the library must not be swallowed by code that
    # catches Exception; an awaitable's panic is one failed task.
    panic = binding_classes(BaseException)["QuorvelPanic"]
    assert not issubclass(panic, Exception)
    operation_panic = binding_classes(Exception)["OperationPanicked"]
    assert not issubclass(operation_panic, errors.QuorvelError)
    assert str(panic("broken")) == "broken"


def test_package_reexports():
    assert quorvel.__all__ == [*ext.__all__, *errors.__all__]
    for module in (ext, errors):
        for name in module.__all__:
            assert getattr(quorvel, name) is getattr(module, name), name


ONE_MESSAGE_CLASSES = [
    "QuorvelError",
    "QuorvelClosed",
    "KeyringError",
    "JoinError",
    "MetaTooLarge",
    "MessageTooLarge",
    "NotAMember",
]


@pytest.mark.parametrize("name", ONE_MESSAGE_CLASSES)
def test_error_takes_one_message(name):
    cls = getattr(errors, name)
    assert issubclass(cls, errors.QuorvelError)
    assert issubclass(cls, Exception)
    err = cls("the cluster is closed")
    assert err.args == ("the cluster is closed",)
    assert str(err) == "the cluster is closed"
    assert pickle.loads(pickle.dumps(err)).args == err.args


def test_config_error_is_a_value_error_naming_the_field():
    err = errors.ConfigError("timeout must be a non-negative number of seconds", "timeout")
    assert isinstance(err, ValueError)
    assert isinstance(err, errors.QuorvelError)
    assert err.args == ("timeout must be a non-negative number of seconds", "timeout")
    assert err.field == "timeout"
    assert str(err) == "timeout must be a non-negative number of seconds"
    with pytest.raises(TypeError):
        errors.ConfigError("only a message")
    # Exceptions cross process boundaries pickled; the two-argument
    # constructor must survive that.
    copy = pickle.loads(pickle.dumps(err))
    assert (copy.args, copy.field) == (err.args, err.field)


NO_THREAD_AT_IMPORT = """
import os
before = len(os.listdir("/proc/self/task"))
import quorvel
cfg = quorvel.Config.local(seeds=["db.example:7946"])
repr(cfg)
# Logging and keys need no runtime either.
quorvel.route_to_python(10)
quorvel.drain_logs()
quorvel.wait_logs_blocking(0)
quorvel.route_to_stderr()
quorvel.generate_key()
print(before, len(os.listdir("/proc/self/task")))
"""


@pytest.mark.skipif(not pathlib.Path("/proc/self/task").is_dir(), reason="needs /proc")
def test_import_and_configs_start_no_thread():
    run = subprocess.run([sys.executable, "-c", NO_THREAD_AT_IMPORT], capture_output=True, text=True, check=True)
    before, after = run.stdout.split()
    assert before == after
