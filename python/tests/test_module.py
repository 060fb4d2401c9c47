"""The installed package: the extension's set-up and the exception classes."""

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
    assert ext.__all__ == ["Config", "wire_version", "__version__"]
    for name in ext.__all__:
        assert hasattr(ext, name), name
    assert ext.wire_version.__module__ == ext.__name__
    assert ext.wire_version.__text_signature__ == "()"
    assert ext.wire_version.__doc__ == "Wire format version spoken by this build."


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
print(before, len(os.listdir("/proc/self/task")))
"""


@pytest.mark.skipif(not pathlib.Path("/proc/self/task").is_dir(), reason="needs /proc")
def test_import_and_configs_start_no_thread():
    run = subprocess.run([sys.executable, "-c", NO_THREAD_AT_IMPORT], capture_output=True, text=True, check=True)
    before, after = run.stdout.split()
    assert before == after
