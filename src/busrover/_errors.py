"""The exceptions busrover raises about a file.

Every one derives from ``busrover.Error``, itself a ``RuntimeError``, so code
written against the plain ``RuntimeError`` (or matching its text) keeps
working; new code catches the cause it can act on. The extension looks these
classes up in the package, as it does ``MessageTypes``: they must be defined
before it is imported.
"""


class Error(RuntimeError):
    """A file busrover cannot read, or a call it cannot serve now."""


class DamagedFileError(Error):
    """The file or one of its container layers is damaged, cut short, or not what it claims to be."""


class UnsupportedFileError(Error):
    """The file is well formed but uses something busrover does not read."""


class PasswordError(Error):
    """An encrypted layer has no matching password, or does not decrypt with the one given."""


class LimitError(Error):
    """Opening or reading the file would cost more than a bound of ``busrover.Limits`` allows."""
