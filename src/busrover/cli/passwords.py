"""Passwords for encrypted containers, and opening the input file with them.

Passwords never go on the command line: ``--password-file FILE`` or the
environment variable BUSROVER_PASSWORDS hold lines ``default=...`` or
``KEYID=...`` (the container's key id as eight hex digits); without either,
an encrypted file asks for its password when standard input is a terminal.
"""
import getpass
import os
import sys

from .. import MdfFile, PasswordError, _remote
from .options import PASSWORDS_ENV, CommandError, check_regular

BOM = "\ufeff"


def parse_passwords(text, origin):
    """{key: password} from lines "default=..." or "KEYID=..."; blank lines and
    lines starting with # are skipped. Lines end at "\\n" alone (one "\\r"
    before it is dropped), so that a password may hold any other character.
    The key id is the container's, as eight hex digits (written in upper
    case whatever the line says)."""
    passwords = {}
    if text.startswith(BOM):
        text = text[len(BOM):]
    for number, line in enumerate(text.split("\n"), 1):
        if line.endswith("\r"):
            line = line[:-1]
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        key, sep, value = line.partition("=")
        key = key.strip()
        if not sep or not key:
            # The line itself may be a password: never echo it.
            raise CommandError(f"line {number}: expected default=PASSWORD or KEYID=PASSWORD", origin)
        if key.lower() != "default":
            if len(key) != 8 or any(c not in "0123456789abcdefABCDEF" for c in key):
                raise CommandError(f"line {number}: key must be \"default\" or eight hex digits", origin)
            key = key.upper()
        else:
            key = "default"
        passwords[key] = value
    return passwords


def read_password_file(path):
    check_regular(path)
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise CommandError(e.strerror or str(e), path) from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        # The decoder's message quotes the byte, which may be part of a password.
        raise CommandError(f"not UTF-8 text (at byte {e.start})", path) from None
    return parse_passwords(text, path)


def passwords_from_options(args):
    if args.password_file:
        return read_password_file(args.password_file)
    env = os.environ.get(PASSWORDS_ENV)
    if env:
        return parse_passwords(env, PASSWORDS_ENV)
    return {}


def open_file(args):
    """MdfFile for args.file (a path or a URL) with the passwords the options
    give; asks for one on a terminal when an encrypted layer needs it and
    none was given. A URL's credentials come from the environment and the
    file system's own configuration files, never from the command line.
    Sets args.size, the bytes of the file or object."""
    passwords = passwords_from_options(args)
    args.had_passwords = bool(passwords)
    source = _remote.source(args.file)
    remote = isinstance(source, _remote.RemoteFile)
    if not remote:
        check_regular(source)
    try:
        mdf = MdfFile(source, passwords)
    except PasswordError:
        if passwords or not sys.stdin.isatty():
            raise
        password = getpass.getpass(f"Password for {args.file}: ")
        mdf = MdfFile(source, {"default": password})
    args.size = source.size if remote else os.path.getsize(source)
    return _remote.opened(source, mdf)
