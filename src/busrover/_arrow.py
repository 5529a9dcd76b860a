"""pandas tables with Arrow-backed columns (dtype_backend="pyarrow").

The columns come from the extension's ArrowTable as they are, wrapped in
pandas.ArrowDtype: no Python object per row. The index stays a numpy-backed
DatetimeIndex in UTC, as in the default tables, so that time slicing, joins
across files and Dask's divisions work the same with either backend.
"""

ARROW_TYPES = {"uint8": "uint8", "uint32": "uint32", "bool": "bool_", "object": "binary"}


def _require_pyarrow():
    try:
        import pyarrow
    except ImportError as exc:
        raise ImportError('dtype_backend="pyarrow" needs pyarrow: pip install pyarrow') from exc
    return pyarrow


def to_pandas(arrow_table):
    """The DataFrame of an ArrowTable (or anything with __arrow_c_stream__),
    indexed by its "TimeStamp" column."""
    import pandas as pd

    pa = _require_pyarrow()
    table = pa.table(arrow_table)
    stamps = table.column("TimeStamp").to_pandas()
    index = pd.DatetimeIndex(stamps, name="TimeStamp")
    rest = table.drop_columns(["TimeStamp"])
    return pd.DataFrame(
        {name: pd.array(rest.column(name), dtype=pd.ArrowDtype(rest.column(name).type)) for name in rest.column_names},
        index=index, columns=rest.column_names)


def empty_columns(columns):
    """(name, pandas.ArrowDtype) for the (name, numpy dtype) columns of a table."""
    import pandas as pd

    pa = _require_pyarrow()
    return [(name, pd.ArrowDtype(getattr(pa, ARROW_TYPES[dtype])())) for name, dtype in columns]
