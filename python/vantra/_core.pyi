# The binding module: arguments arrive checked, as float64 arrays in C order.
from typing import Callable, Optional

import numpy as np
import numpy.typing as npt

_F = npt.NDArray[np.float64]

INTERVALS: int
LOWER_FLOW: float
UPPER_FLOW: float
INTERVAL_LENGTH: float
TABLE_ROWS: int

def read_day(folder: str) -> tuple[_F, _F, list[str]]: ...
def read_records(name: str, length: int) -> _F: ...
def derivative(t: float, x: _F, u: float, p: _F, ext: _F) -> _F: ...
def outputs(t: float, x: _F, p: _F, ext: _F) -> _F: ...
def cost(u: _F, p: _F, ext: _F, state: Optional[_F], gradient: bool) -> float | tuple[float, _F]: ...
def simulate(u: _F, p: _F, ext: _F, state: Optional[_F]) -> tuple[_F, _F]: ...
def optimize(
    p: _F,
    ext: _F,
    exact: bool,
    state: Optional[_F],
    schedule: Optional[_F],
    callback: Optional[Callable[[int, float, float, float, _F], object]],
) -> dict[str, object]: ...
def estimate(
    log: _F, p: _F, minutes: float, biases: str, fit_factors: bool, prior: _F | None
) -> dict[str, object]: ...
def read_prior(name: str) -> _F: ...
