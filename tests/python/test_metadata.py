"""get_metadata: the header comment's properties as a dict keyed by path."""
import pytest

from busrover import MdfFile
from fixtures.mdf_builder import can_frame, hd_comment_xml, sorted_bus_log

FRAMES = [can_frame(0.1, 1, b"\x01")]
KEYS = ["name", "description", "read_only", "unit", "value_raw", "value_type"]


def entry(name, value="", description="", unit="", value_type="", read_only=False):
    return {"name": name, "description": description, "read_only": read_only, "unit": unit, "value_raw": value,
            "value_type": value_type}


def doc(properties, root="HDcomment"):
    return f"<{root}><TX>trip</TX><common_properties>{properties}</common_properties></{root}>"


CASES = {
    # name: (comment text, comment block kind, expected dict)
    "property under common_properties": (doc('<e name="driver">Ann</e>'), "md",
                                         {"HDcomment.driver": entry("driver", "Ann")}),
    "all attributes": (
        doc('<e name="v" description="speed" unit="km/h" type="float" ro="true">  12.5</e>'), "md",
        {"HDcomment.v": entry("v", "12.5", "speed", "km/h", "float", True)}),
    "nested trees and document order": (
        doc('<e name="z">1</e><tree name="Device"><tree name="Hw"><e name="Serial">7</e></tree></tree>'
            '<e name="a">2</e>'), "md",
        {"HDcomment.z": entry("z", "1"), "HDcomment.Device.Hw.Serial": entry("Serial", "7"),
         "HDcomment.a": entry("a", "2")}),
    "first duplicate wins": (doc('<e name="a" unit="s">1</e><e name="a" unit="ms">2</e>'), "md",
                             {"HDcomment.a": entry("a", "1", unit="s")}),
    "ro only as lowercase true": (doc('<e name="a" ro="True"/><e name="b" ro="1"/>'), "md",
                                  {"HDcomment.a": entry("a"), "HDcomment.b": entry("b")}),
    "trailing spaces stay": (doc('<e name="a">42  </e>'), "md", {"HDcomment.a": entry("a", "42  ")}),
    "nameless e and tree give nothing": (
        doc('<e>x</e><tree><e name="in">1</e></tree><e name="out">2</e>'), "md",
        {"HDcomment.out": entry("out", "2")}),
    "non-ASCII text": (doc('<e name="Temperatur" unit="°C">Straße</e>'), "md",
                       {"HDcomment.Temperatur": entry("Temperatur", "Straße", unit="°C")}),
    "other root name": (doc('<e name="a">1</e>', root="Root"), "md", {"Root.a": entry("a", "1")}),
    "e outside common_properties": ('<HDcomment><e name="a">1</e></HDcomment>', "md", {}),
    "no common_properties": (hd_comment_xml("just text"), "md", {}),
    "malformed XML": (doc('<e name="a">1</e>') + "<", "md", {}),
    "billion laughs": (
        '<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">'
        + "".join(f'<!ENTITY {c} "{("&" + p + ";") * 10}">' for p, c in zip("abcdefgh", "bcdefghi"))
        + ']><r><common_properties><e name="x">&i;</e></common_properties></r>', "md", {}),
    "text block instead of metadata": (doc('<e name="a">1</e>'), "tx", {}),
    "no comment": (None, "md", {}),
}


@pytest.mark.parametrize("case", CASES)
def test_metadata(write_file, case):
    comment, block, expected = CASES[case]
    log = sorted_bus_log(FRAMES, comment=comment, comment_block=block)
    metadata = MdfFile(write_file(log)).get_metadata()
    assert metadata == expected
    assert list(metadata) == list(expected)
    for value in metadata.values():
        assert list(value) == KEYS
        assert type(value["read_only"]) is bool


@pytest.mark.parametrize("padding", [0, 1, 7, 200])
def test_zero_padding_after_the_text(write_file, padding):
    """Writers pad the block with zeros; the text ends at the first one."""
    log = sorted_bus_log(FRAMES, comment="")
    w = log.writer()
    md = w.md(doc('<e name="a">1</e>'), terminator=bytes(1 + padding), pad=False)
    w.patch_link(log.blocks["hd"], 5, md)
    assert MdfFile(write_file(w.getvalue())).get_metadata() == {"HDcomment.a": entry("a", "1")}


def test_method_takes_no_arguments(write_file):
    mdf = MdfFile(write_file(sorted_bus_log(FRAMES)))
    assert MdfFile.get_metadata.__doc__ == "Get metadata of the file"
    with pytest.raises(TypeError):
        mdf.get_metadata(1)
    with pytest.raises(RuntimeError):
        MdfFile.__new__(MdfFile).get_metadata()
