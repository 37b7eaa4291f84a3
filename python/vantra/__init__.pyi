import os
from dataclasses import dataclass
from typing import Callable, Literal, Optional, Sequence, overload

import numpy as np
import numpy.typing as npt
from matplotlib.figure import Figure

_F = npt.NDArray[np.float64]
_Path = str | os.PathLike[str]

INTERVALS: int
LOWER_FLOW: float
UPPER_FLOW: float

class VantraWarning(UserWarning): ...

def read_day(folder: _Path) -> tuple[_F, _F]: ...
def derivative(t: float, x: npt.ArrayLike, u: float, p: npt.ArrayLike, ext: npt.ArrayLike) -> _F: ...
def outputs(t: float, x: npt.ArrayLike, p: npt.ArrayLike, ext: npt.ArrayLike) -> _F: ...
@overload
def cost(
    u: npt.ArrayLike,
    p: npt.ArrayLike,
    ext: npt.ArrayLike,
    state: Optional[npt.ArrayLike] = ...,
    gradient: Literal[False] = ...,
) -> float: ...
@overload
def cost(
    u: npt.ArrayLike,
    p: npt.ArrayLike,
    ext: npt.ArrayLike,
    state: Optional[npt.ArrayLike] = ...,
    *,
    gradient: Literal[True],
) -> tuple[float, _F]: ...
def simulate(
    u: npt.ArrayLike, p: npt.ArrayLike, ext: npt.ArrayLike, state: Optional[npt.ArrayLike] = ...
) -> tuple[_F, _F]: ...
@dataclass
class Iteration:
    iteration: int
    cost: float
    gradient: float
    step: float
    schedule: _F

@dataclass
class Run:
    schedule: _F
    cost: float
    iterations: int
    history: _F
    times: _F
    temperatures: _F
    stop: Optional[str] = ...
    elapsed: _F = ...
    initial_cost: float = ...
    name: str = ...

def optimize(
    p: npt.ArrayLike,
    ext: npt.ArrayLike,
    method: Literal["classic", "exact"] = ...,
    state: Optional[npt.ArrayLike] = ...,
    schedule: Optional[npt.ArrayLike] = ...,
    callback: Optional[Callable[[Iteration], object]] = ...,
) -> Run: ...
@dataclass
class Estimate:
    state: _F
    rms: float
    samples: int
    rows: int
    iterations: int
    evaluations: int
    window: tuple[float, float]
    stop: str
    heat_transfer: float = ...
    heat_transfer_spread: float = ...
    factor_identified: bool = ...
    parameters: _F = ...
    memory: _F = ...
    @property
    def temperatures(self) -> _F: ...
    @property
    def biases(self) -> _F: ...

def estimate(
    log: npt.ArrayLike,
    p: npt.ArrayLike,
    window: Optional[float] = ...,
    biases: str | Sequence[str] = ...,
    fit_factors: bool = ...,
    prior: Estimate | _Path | None = ...,
) -> Estimate: ...
def read_run(folder: _Path) -> Run: ...
def plot(
    runs: Run | _Path | Sequence[Run | _Path],
    file: Optional[_Path] = ...,
    labels: Optional[Sequence[str]] = ...,
) -> Figure: ...
