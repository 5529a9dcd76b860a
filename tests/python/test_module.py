"""Import-time behaviour: types, documentation, method tables, MessageTypes."""
import subprocess
import sys
import textwrap

import pytest

import busrover
from busrover import busrover as extension


def test_types_and_documentation():
    assert busrover.MdfFile.__doc__ == "Read-only representation of a MDF file containing bus logging data"
    assert busrover.MdfFile.__name__ == "MdfFile"
    assert busrover.MdfFile.__module__ == "busrover"
    assert extension.__doc__ == ""
    assert busrover.__doc__ == ""
    for name in ("BusMsgWrapper", "IOWrapper"):
        assert not hasattr(extension, name)
        assert not hasattr(busrover, name)
    assert extension.MdfFile is busrover.MdfFile


def test_message_types_contract():
    members = list(busrover.MessageTypes)
    assert [m.name for m in members] == ["CAN_DataFrame", "CAN_RemoteFrame", "CAN_ErrorFrame", "LIN_Frame"]
    for m in members:
        assert str(m).endswith(m.name)
        assert str(m) == f"MessageTypes.{m.name}"
    both = busrover.MessageTypes.CAN_DataFrame | busrover.MessageTypes.LIN_Frame
    assert str(both & busrover.MessageTypes.LIN_Frame) == str(busrover.MessageTypes.LIN_Frame)
    assert str(both & busrover.MessageTypes.CAN_ErrorFrame) != str(busrover.MessageTypes.CAN_ErrorFrame)


def test_method_table_and_calling_conventions():
    for name in ("get_first_measurement", "get_iterator"):
        assert callable(getattr(busrover.MdfFile, name))
    assert busrover.MdfFile.get_iterator.__doc__ == "Get iterator"
    assert busrover.MdfFile.get_first_measurement.__doc__ == "Get the timestamp of the first measurement in the data"
    uninitialised = busrover.MdfFile.__new__(busrover.MdfFile)
    with pytest.raises(TypeError):
        uninitialised.get_first_measurement(1)
    with pytest.raises(TypeError):
        uninitialised.get_iterator(message_types=1)


def test_uninitialised_instance_raises_instead_of_crashing():
    mdf = busrover.MdfFile.__new__(busrover.MdfFile)
    with pytest.raises(RuntimeError):
        mdf.get_first_measurement()
    with pytest.raises(RuntimeError):
        mdf.get_iterator()
    with pytest.raises(AttributeError):
        mdf.no_such_attribute


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def test_reduced_method_table_without_pandas():
    result = run_python(
        """
        import sys
        sys.modules["pandas"] = None  # makes "import pandas" fail
        import busrover
        mdf = busrover.MdfFile.__new__(busrover.MdfFile)
        print(busrover.MdfFile.get_data_frame.__doc__)
        print(repr(mdf.get_data_frame()))
        print(hasattr(busrover.MdfFile, "get_data_frame_lin"), hasattr(busrover.MdfFile, "get_iterator"))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "Get data frame over CAN records",
        "Export to dataframe is not available. Ensure that numpy and pandas are installed.",
        "None",
        "False True",
    ]


def test_fallback_text_goes_to_replaced_stdout():
    result = run_python(
        """
        import io, sys
        sys.modules["numpy"] = None
        import busrover
        captured = io.StringIO()
        real, sys.stdout = sys.stdout, captured
        busrover.MdfFile.__new__(busrover.MdfFile).get_data_frame()
        sys.stdout = real
        print(repr(captured.getvalue()))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == repr(
        "Export to dataframe is not available. Ensure that numpy and pandas are installed.\n"
    )


def test_subclass_and_double_init(tmp_path):
    class Mine(busrover.MdfFile):
        pass

    mdf = Mine.__new__(Mine)
    assert isinstance(mdf, busrover.MdfFile)
    with pytest.raises(ValueError, match="^Missing argument for the data source$"):
        Mine()


def test_import_fails_cleanly_without_logging():
    result = run_python(
        """
        import sys
        sys.modules["logging"] = None
        try:
            import busrover
        except RuntimeError as e:
            print("RuntimeError", e)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "RuntimeError Could not setup logging"


def test_type_stub_lists_the_methods():
    """The stub's MdfFile has exactly the public methods of the full table."""
    import ast
    import pathlib

    stub = pathlib.Path(__file__).resolve().parents[2] / "src" / "busrover" / "__init__.pyi"
    tree = ast.parse(stub.read_text())
    mdf = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "MdfFile")
    stubbed = {f.name for f in mdf.body if isinstance(f, ast.FunctionDef) and not f.name.startswith("_")}
    runtime = {n for n in vars(busrover.MdfFile) if not n.startswith("_")}
    assert stubbed == runtime
