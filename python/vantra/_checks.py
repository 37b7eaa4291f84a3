"""Argument checks of the public functions.

Every size is checked first, then every class, then every value, so that a
call with a wrong size gets the same message whatever else is wrong with it.
What passes is a float64 array in C order, ready for the binding.
"""

from __future__ import annotations

import numpy as np

ABSOLUTE_ZERO = -273.15  # degC
TABLE_ROWS = 1030


def _array(name, value):
    try:
        return np.asarray(value)
    except (ValueError, TypeError) as e:  # ragged nesting and the like
        raise ValueError(f"{name}: not an array of numbers ({e})") from None


def _shown(a):
    if a.ndim == 1:
        return f"{a.size} number" + ("" if a.size == 1 else "s")
    return f"shape {a.shape}"


def scalar(name, a):
    if a.size != 1:
        raise ValueError(f"{name}: {_shown(a)}; expected one number")
    return a.reshape(())


def vector(*lengths, what):
    """A row, a column or a flat array of one of `lengths` numbers."""

    def check(name, a):
        flat = a.ndim == 1 or (a.ndim == 2 and 1 in a.shape)
        if not flat or a.size not in lengths:
            raise ValueError(f"{name}: {_shown(a)}; expected {what}")
        return a.reshape(-1)

    return check


def table(least=0, most=None):
    """n x 4 rows of time, irradiance, ambient and inlet temperature."""

    def check(name, a):
        if a.ndim != 2 or a.shape[1] != 4:
            raise ValueError(
                f"{name}: {_shown(a)}; expected n x 4: time, irradiance, ambient and "
                "inlet temperature per row")
        rows = a.shape[0]
        if rows < least:
            raise ValueError(
                f"{name}: {rows} rows: more than {least - 1} external data points required")
        if most is not None and rows > most:
            raise ValueError(f"{name}: {rows} rows: at most {most} external data points allowed")
        return a

    return check


def log_table(name, a):
    """n x 6 rows of a plant's log."""
    if a.ndim != 2 or a.shape[1] != 6:
        raise ValueError(
            f"{name}: {_shown(a)}; expected n x 6: time, flow, outlet, irradiance, ambient and "
            "inlet temperature per row")
    return a


def _where(name, a, bad):
    if a.ndim == 0:
        return f"{name} is {a[()]!r}"
    index = np.unravel_index(int(np.flatnonzero(bad)[0]), a.shape)
    return f"{name}[{', '.join(str(int(i)) for i in index)}] is {a[index]!r}"


def finite(name, a):
    bad = ~np.isfinite(a)
    if bad.any():
        raise ValueError(f"{_where(name, a, bad)}: numbers must be finite")


def flows(name, a):
    bad = ~(np.isfinite(a) & (a > 0.0))
    if bad.any():
        raise ValueError(f"{_where(name, a, bad)}: flows must be positive and finite")


def flow_at_rest_or_more(name, a):
    bad = ~(np.isfinite(a) & (a >= 0.0))
    if bad.any():
        raise ValueError(f"{_where(name, a, bad)}: the flow must be 0 or more and finite")


def minutes(name, a):
    if not (np.isfinite(a) and a > 0.0):
        raise ValueError(f"{name} is {a[()]!r}: not a positive number of minutes")


def field_state(name, a):
    finite(name, a)
    below = a[:32] < ABSOLUTE_ZERO
    if below.any():
        raise ValueError(f"{_where(name, a[:32], below)} degC: below absolute zero")


STATE = vector(32, 35, what="32 temperatures (16 metal, then 16 fluid), optionally followed "
               "by the irradiance, ambient and inlet biases")
FLOWS = vector(180, what="180 flows, one per 60 s interval")
PARAMETERS = vector(18, what="the 18 loop parameters of pv.txt")


def checked(*specs):
    """(name, value, size check, value check) per argument; None values pass as None."""
    arrays = [None if value is None else size(name, _array(name, value))
              for name, value, size, _ in specs]
    for (name, *_), a in zip(specs, arrays):
        if a is not None and a.dtype.kind not in "iuf":
            raise TypeError(f"{name}: real numbers required, not {a.dtype}")
    arrays = [None if a is None else np.asarray(a, dtype=np.float64, order="C") for a in arrays]
    for (name, _, _, values), a in zip(specs, arrays):
        if a is not None and values is not None:
            values(name, a)
    return arrays
