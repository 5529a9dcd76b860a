"""The type stub describes what the extension does at run time: the same
methods, the same ways to call them, the same message attributes."""
import ast
import io
import pathlib

import pytest

import busrover
from busrover import MdfFile, MessageTypes
from fixtures.mdf_builder import can_error, can_frame, can_remote, lin_frame, sorted_bus_log

STUB = pathlib.Path(busrover.__file__).with_name("__init__.pyi")


def stub_classes():
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def functions(cls):
    return {node.name: node for node in cls.body if isinstance(node, ast.FunctionDef)}


def properties(cls):
    out = {}
    for name, fn in functions(cls).items():
        if any(isinstance(d, ast.Name) and d.id == "property" for d in fn.decorator_list):
            out[name] = ast.unparse(fn.returns)
    return out


def test_stub_is_shipped_and_typed():
    assert STUB.is_file()
    assert STUB.with_name("py.typed").is_file()


def test_mdf_file_methods_match():
    declared = {name for name in functions(stub_classes()["MdfFile"]) if not name.startswith("_")}
    present = {name for name in dir(MdfFile) if not name.startswith("_")}
    assert declared == present


def test_mdf_file_private_methods_match():
    """The methods the package's own modules call (_time_bounds, _layout)
    are declared too, so that a type checker follows those calls."""
    declared = {name for name in functions(stub_classes()["MdfFile"])
                if name.startswith("_") and not name.startswith("__")}
    present = {name for name in dir(MdfFile) if name.startswith("_") and not name.startswith("__")}
    assert declared == present


def test_calling_conventions_match(write_file):
    """The constructor takes its parameters by name; a parameter the stub
    marks positional-only is refused by name at run time."""
    path = write_file(sorted_bus_log([can_frame(1.0, 0x100, b"\x01")]))
    methods = functions(stub_classes()["MdfFile"])

    init = methods["__init__"].args
    assert not init.posonlyargs
    assert [a.arg for a in init.args[1:]] == ["data_source", "passwords", "cache_size"]
    MdfFile(data_source=str(path), passwords={}, cache_size=4096)

    mdf = MdfFile(str(path))
    assert [a.arg for a in methods["get_iterator"].args.posonlyargs] == ["self", "message_types"]
    assert not methods["get_iterator"].args.args
    for name, fn in methods.items():
        for arg in fn.args.posonlyargs:
            if arg.arg != "self":
                with pytest.raises(TypeError):
                    getattr(mdf, name)(**{arg.arg: MessageTypes.CAN_DataFrame})


MESSAGES = [
    can_frame(1.0, 0x123, b"\x01\x02", channel=2, dir=1),
    can_frame(2.0, 0x1ABCDEF0, bytes(64), fd=True, brs=1, esi=1),
    can_remote(3.0, 0x7DF, 4),
    can_error(4.0, 3, channel=3),
    lin_frame(5.0, 0x21, b"\x01\x02\x03", received_data_byte_count=2),
]

RUNTIME_TYPES = {"float": float, "int": int, "bytes": bytes, "bool": bool, "MessageTypes": MessageTypes}


def test_message_attributes_match():
    declared = properties(stub_classes()["BusMsgWrapper"])
    log = sorted_bus_log(MESSAGES)
    msgs = list(MdfFile(io.BytesIO(log.data)).get_iterator())
    assert len(msgs) == len(MESSAGES)
    for msg in msgs:
        for name, annotation in declared.items():
            value = getattr(msg, name)
            allowed = annotation.replace("Optional[", "").rstrip("]")
            assert isinstance(value, RUNTIME_TYPES[allowed]) or (
                annotation.startswith("Optional[") and value is None), (msg, name, value, annotation)
    # The attributes of python-can's Message that a message has, all declared.
    for name in ("timestamp", "channel", "is_extended_id", "is_remote_frame", "is_error_frame", "is_fd",
                 "bitrate_switch", "error_state_indicator", "is_rx", "dlc", "data"):
        assert name in declared
