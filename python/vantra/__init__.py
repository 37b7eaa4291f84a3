"""vantra: the best pump flow schedule for a loop of parabolic-trough collectors.

The same field model, simulation and optimizers as the ``vantra`` program and
the Octave/MATLAB plug-ins, on NumPy arrays:

=================  ===========================================================
``read_day``       pv.txt and extinp.txt of a folder: ``(p, ext)``
``derivative``     state derivative of the field (the plug-in ``mobrek``)
``outputs``        outlet temperature and the three inputs (``fyrlan``)
``cost``           the cost of 180 flows, and its exact gradient
``simulate``       the 181 interval boundaries and the temperatures there
``optimize``       the classic or the exact optimizer of ``vantra``
``estimate``       field state and input biases from a log (``vantra-estimate``)
``read_run``       vantra.dat and time.dat of a run folder
``plot``           flow schedules, outlet temperatures and costs of runs
=================  ===========================================================

Units are SI: time in s on the clock of the table, flow in m^3/s,
irradiance in W/m^2, temperatures in degC. Every array argument takes any
array-like of real numbers (lists too); a wrong size or value raises
``ValueError`` naming the argument, a wrong kind of number ``TypeError``.
"""

from __future__ import annotations

import os
import warnings
from dataclasses import dataclass, field
from typing import Callable, Optional

import numpy as np

from . import _checks as _c
from . import _core

__all__ = [
    "INTERVALS", "LOWER_FLOW", "UPPER_FLOW", "Estimate", "Iteration", "Run", "VantraWarning",
    "cost", "derivative", "estimate", "optimize", "outputs", "plot", "read_day", "read_run",
    "simulate",
]

INTERVALS = _core.INTERVALS  #: control intervals of 60 s in the three-hour horizon
LOWER_FLOW = _core.LOWER_FLOW  #: lower flow bound of the optimizers, m^3/s
UPPER_FLOW = _core.UPPER_FLOW  #: upper flow bound of the optimizers, m^3/s


class VantraWarning(UserWarning):
    """A warning the ``vantra`` program prints on its console; the call goes on."""


def _warn(messages, where):
    for text in messages:
        warnings.warn(f"{where}: {text}", VantraWarning, stacklevel=3)


def read_day(folder: str | os.PathLike) -> tuple[np.ndarray, np.ndarray]:
    """Read a day's inputs as the ``vantra`` program reads them.

    Parameters
    ----------
    folder : str or path-like
        Folder holding ``pv.txt`` and ``extinp.txt``.

    Returns
    -------
    p : ndarray, shape (18,)
        The loop parameters of pv.txt.
    ext : ndarray, shape (n, 4), 3 <= n <= 1030
        Rows of time (s), irradiance (W/m^2), ambient and inlet temperature
        (degC), or a Chebyshev block.

    Raises
    ------
    OSError
        A file is missing or cannot be opened (nothing is created).
    ValueError
        A malformed number, pv.txt with fewer than 18 numbers, or fewer than
        3 rows in extinp.txt (the program's messages, with file and line).

    Warns
    -----
    VantraWarning
        More than 1030 rows (the rest is not used), or a horizon that ends
        past the last row: the program's warnings.
    """
    folder = os.fspath(folder)
    for name in ("pv.txt", "extinp.txt"):
        path = os.path.join(folder, name)
        if os.path.isdir(path):
            raise IsADirectoryError(21, "Is a directory", path)
        open(path, "rb").close()  # missing or unreadable: OSError with the name
    p, ext, messages = _core.read_day(folder)
    _warn(messages, folder)
    return p, ext


def derivative(t: float, x, u: float, p, ext) -> np.ndarray:
    """Time derivative of the field state: what the plug-in ``mobrek`` returns.

    Parameters
    ----------
    t : float
        Time in s, on the clock of the table.
    x : array_like, shape (33,) or (36,)
        16 metal, then 16 fluid temperatures from inlet to outlet (degC), the
        running cost; entries 34 to 36, when given, are biases added to the
        irradiance (W/m^2), ambient and inlet temperature (degC).
    u : float
        Flow in m^3/s, 0 or more.
    p : array_like, shape (18,)
        Loop parameters (pv.txt).
    ext : array_like, shape (n, 4)
        External inputs as in extinp.txt, or a Chebyshev block (second time
        exactly -1e60); fewer than 3 rows is the model's error.

    Returns
    -------
    dx : ndarray, shape like x
        Derivatives of the temperatures (degC/s) and of the cost (the cost
        rate, W plus 1000 (outlet - 220)^2); entries 34 to 36 are 0.
    """
    t, x, u, p, ext = _c.checked(
        ("t", t, _c.scalar, _c.finite),
        ("x", x, _c.vector(33, 36, what="33 states, or 36 with the input biases"), _c.finite),
        ("u", u, _c.scalar, _c.flow_at_rest_or_more),
        ("p", p, _c.PARAMETERS, _c.finite),
        ("ext", ext, _c.table(), _c.finite))
    return _core.derivative(float(t), x, float(u), p, ext)


def outputs(t: float, x, p, ext) -> np.ndarray:
    """The field's measured outputs: what the plug-in ``fyrlan`` returns.

    Parameters
    ----------
    t : float
        Time in s, on the clock of the table.
    x : array_like, shape (33,) or (36,)
        State as for `derivative`; entries 34 to 36 are input biases.
    p : array_like, shape (18,)
        Loop parameters (pv.txt); checked, not used by the output equation.
    ext : array_like, shape (n, 4)
        External inputs, n >= 3.

    Returns
    -------
    y : ndarray, shape (4,)
        Outlet temperature x[31] (degC), irradiance (W/m^2), ambient and inlet
        temperature (degC) at t, biases included.
    """
    t, x, p, ext = _c.checked(
        ("t", t, _c.scalar, _c.finite),
        ("x", x, _c.vector(33, 36, what="33 states, or 36 with the input biases"), _c.finite),
        ("p", p, _c.PARAMETERS, _c.finite),
        ("ext", ext, _c.table(), _c.finite))
    return _core.outputs(float(t), x, p, ext)


def _day(u, p, ext, state):
    return _c.checked(
        ("u", u, _c.FLOWS, _c.flows),
        ("p", p, _c.PARAMETERS, _c.finite),
        ("ext", ext, _c.table(3, _c.TABLE_ROWS), _c.finite),
        ("state", state, _c.STATE, _c.field_state))


def cost(u, p, ext, state=None, gradient: bool = False):
    """The cost of a flow schedule, bit for bit what ``vantra`` computes.

    The run starts as the program's does: at the first time of the table,
    from 148 degC everywhere (or `state`), 180 intervals of 60 s, Runge-Kutta
    steps of 2 s. The cost is the heat lost by the loop plus 1000 times the
    squared distance of the outlet from 220 degC, integrated over the horizon.

    Parameters
    ----------
    u : array_like, shape (180,)
        Flow of each 60 s interval in m^3/s, every one positive and finite.
        Flows outside [LOWER_FLOW, UPPER_FLOW] are evaluated as given.
    p : array_like, shape (18,)
        Loop parameters (pv.txt).
    ext : array_like, shape (n, 4), 3 <= n <= 1030
        External inputs (extinp.txt) or a Chebyshev block; the horizon
        starts at its first time, which must lie within 1e15 s of 0.
    state : array_like, shape (32,) or (35,), optional
        Initial temperatures (16 metal, then 16 fluid, degC), optionally
        followed by the irradiance, ambient and inlet biases: what
        ``vantra --state`` reads.
    gradient : bool
        Also return the exact gradient.

    Returns
    -------
    J : float
        The cost (W s).
    g : ndarray, shape (180,)
        dJ/du of that same discrete cost (W s per m^3/s); only with
        ``gradient=True``, as the pair ``(J, g)``.

    Notes
    -----
    The step table and the gradient's workspace (about 6 MB) are kept
    between calls with the same p, ext and state, so that an optimizer's
    calls cost one evaluation each. Calls on several threads run at once.
    """
    u, p, ext, state = _day(u, p, ext, state)
    return _core.cost(u, p, ext, state, bool(gradient))


def simulate(u, p, ext, state=None) -> tuple[np.ndarray, np.ndarray]:
    """Temperatures of the field under a flow schedule, as ``vantra`` simulates it.

    Parameters
    ----------
    u, p, ext, state
        As for `cost`.

    Returns
    -------
    times : ndarray, shape (181,)
        Interval boundaries in s: the first time of the table, then every 60 s.
    X : ndarray, shape (181, 32)
        Temperatures at the boundaries (degC): 16 metal, then 16 fluid from
        inlet to outlet; ``X[:, 31]`` is the outlet.
    """
    u, p, ext, state = _day(u, p, ext, state)
    return _core.simulate(u, p, ext, state)


@dataclass
class Iteration:
    """One iteration of `optimize`, as the callback sees it: a line of the progress table."""

    iteration: int  #: 1, 2, ...
    cost: float  #: cost of `schedule`
    gradient: float  #: RMS gradient ("Average dH/du"; exact mode: projected)
    step: float  #: step length of the line search ("Alpha")
    schedule: np.ndarray  #: (180,) flows after the iteration, m^3/s


@dataclass
class Run:
    """A run's results: what ``vantra`` leaves in vantra.dat and time.dat.

    Attributes
    ----------
    schedule : ndarray, shape (180,)
        Flow of each 60 s interval, m^3/s.
    cost : float
        Cost of `schedule` (nan when read from a folder without time.dat, or
        when the initial schedule's cost was not finite).
    iterations : int
        Iterations run, as the last line of time.dat.
    history : ndarray, shape (iterations,)
        Cost after each iteration (time.dat's third column).
    times : ndarray, shape (181,)
        Interval boundaries, s.
    temperatures : ndarray, shape (181, 32)
        Temperatures at the boundaries, degC; ``[:, 31]`` is the outlet.
    stop : str or None
        What ended the run: the exact mode's closing line; for the classic
        mode None, unless a cost or gradient that was not finite or the
        callback stopped it. `schedule`, `cost` and `history` then stand at
        the last iteration before (the initial schedule after 0 iterations).
    elapsed : ndarray, shape (iterations,)
        Seconds from the start to each iteration.
    initial_cost : float
        Cost of the initial schedule (nan when read from a folder).
    name : str
        How `plot` names the run.
    """

    schedule: np.ndarray
    cost: float
    iterations: int
    history: np.ndarray
    times: np.ndarray
    temperatures: np.ndarray
    stop: Optional[str] = None
    elapsed: np.ndarray = field(default_factory=lambda: np.empty(0))
    initial_cost: float = float("nan")
    name: str = "run"


def optimize(p, ext, method: str = "classic", state=None, schedule=None,
             callback: Optional[Callable[[Iteration], object]] = None) -> Run:
    """Optimise the flow schedule with the ``vantra`` program's own loops.

    Bit for bit the results of ``vantra`` (``method="classic"``) or
    ``vantra --exact`` on the same inputs, without printing or writing files.

    Parameters
    ----------
    p : array_like, shape (18,)
        Loop parameters (pv.txt).
    ext : array_like, shape (n, 4), 3 <= n <= 1030
        External inputs (extinp.txt) or a Chebyshev block.
    method : {"classic", "exact"}
        The conjugate-gradient method on finite-difference gradients, or
        L-BFGS-B on exact gradients to the true minimum (``--exact``).
    state : array_like, shape (32,) or (35,), optional
        Initial temperatures, optionally with the three input biases
        (``--state``); default 148 degC everywhere. Either method stops
        where a cost or gradient is not finite (`Run.stop` says which).
    schedule : array_like, shape (180,), optional
        Initial flows (``--schedule``), clipped to [LOWER_FLOW, UPPER_FLOW];
        default 0.004 everywhere.
    callback : callable, optional
        Called as ``callback(Iteration)`` after every iteration; a true
        return value ends the run there. An exception it raises ends the run
        and comes out of `optimize`.

    Returns
    -------
    Run
        Schedule, cost, iterations, cost history, times, temperatures and
        the stop line.

    Warns
    -----
    VantraWarning
        A horizon that ends past the last row of the table.
    """
    if method not in ("classic", "exact"):
        raise ValueError(f"method: {method!r}; expected 'classic' or 'exact'")
    if callback is not None and not callable(callback):
        raise TypeError("callback: a callable required")
    p, ext, state, schedule = _c.checked(
        ("p", p, _c.PARAMETERS, _c.finite),
        ("ext", ext, _c.table(3, _c.TABLE_ROWS), _c.finite),
        ("state", state, _c.STATE, _c.field_state),
        ("schedule", schedule, _c.FLOWS, _c.finite))
    hook = None
    if callback is not None:
        def hook(iteration, cost, gradient, step, flows):
            return callback(Iteration(iteration, cost, gradient, step, flows))
    r = _core.optimize(p, ext, method == "exact", state, schedule, hook)
    _warn(r.pop("warnings"), "ext")
    return Run(name=method, **r)


def read_run(folder: str | os.PathLike) -> Run:
    """Read the result files of a ``vantra`` run.

    Parameters
    ----------
    folder : str or path-like
        Folder holding vantra.dat and, when there, time.dat.

    Returns
    -------
    Run
        `schedule`, `times` and `temperatures` from vantra.dat; `history`,
        `elapsed`, `iterations` and `cost` from time.dat (empty, 0 and nan
        without it). `name` is the folder's last part.
    """
    folder = os.fspath(folder)
    blocks = _core.read_records(os.path.join(folder, "vantra.dat"), 34)
    if blocks.shape[0] != INTERVALS + 1:
        raise ValueError(f"{os.path.join(folder, 'vantra.dat')}: {blocks.shape[0]} blocks of 34 "
                         f"numbers; expected {INTERVALS + 1}")
    log_name = os.path.join(folder, "time.dat")
    log = _core.read_records(log_name, 3) if os.path.exists(log_name) else np.empty((0, 3))
    name = os.path.basename(os.path.normpath(folder)) or folder
    return Run(schedule=blocks[:-1, 1].copy(), cost=float(log[-1, 2]) if len(log) else float("nan"),
               iterations=int(log[-1, 0]) if len(log) else 0, history=log[:, 2].copy(),
               times=blocks[:, 0].copy(), temperatures=blocks[:, 2:].copy(),
               elapsed=log[:, 1].copy(), name=name)


@dataclass
class Estimate:
    """What `estimate` found: the state ``vantra-estimate`` writes, and its report.

    Attributes
    ----------
    state : ndarray, shape (35,)
        16 metal, then 16 fluid temperatures (degC) at the log's last time,
        then the irradiance (W/m^2), ambient and inlet (degC) biases, 0 where
        not estimated: the numbers of the state file, for ``state=`` of
        `cost`, `simulate` and `optimize`.
    rms : float
        RMS outlet residual of the fit, degC.
    samples : int
        Outlet measurements in the window, all fitted.
    rows : int
        Rows of the log in the window.
    iterations, evaluations : int
        Iterations of the fit and cost evaluations.
    window : tuple of float
        Times of the window's first and last row, s.
    stop : str
        Why the fit ended.
    heat_transfer : float
        The factor on the heat transfer between metal and fluid (at 200 degC,
        against `p`) the state goes with: fitted with ``fit_factors``, else
        the prior's (1 without one).
    heat_transfer_spread : float
        Its standard deviation as the log and the prior tell it; nan when
        not fitted.
    factor_identified : bool
        Whether the log told the factor apart; if not, the prior's was kept.
    parameters : ndarray, shape (18,)
        `p` with the factor applied (``--parameters-out``): line 7 moved.
    memory : ndarray, shape (102,)
        What the next estimate takes as ``prior=`` (``--prior-out``'s numbers).
    """

    state: np.ndarray
    rms: float
    samples: int
    rows: int
    iterations: int
    evaluations: int
    window: tuple[float, float]
    stop: str
    heat_transfer: float = 1.0
    heat_transfer_spread: float = float("nan")
    factor_identified: bool = False
    parameters: np.ndarray = field(default_factory=lambda: np.zeros(18))
    memory: np.ndarray = field(default_factory=lambda: np.zeros(102))

    @property
    def temperatures(self) -> np.ndarray:
        """The 32 temperatures at the log's last time: ``state[:32]``."""
        return self.state[:32]

    @property
    def biases(self) -> np.ndarray:
        """Irradiance, ambient and inlet bias: ``state[32:]``."""
        return self.state[32:]


def _bias_list(biases):
    if isinstance(biases, str):
        return biases
    try:
        names = list(biases)
    except TypeError:
        raise TypeError("biases: a comma-separated string or a sequence of names "
                        "required") from None
    if not all(isinstance(n, str) for n in names):
        raise TypeError("biases: names (str) required")
    return ",".join(names) if names else "none"


def estimate(log, p, window: Optional[float] = None, biases="irradiance",
             fit_factors: bool = False, prior=None) -> Estimate:
    """Field state and input biases from a plant's log, as ``vantra-estimate`` finds them.

    Fits the model's outlet to the measured one over the log (or its last
    `window` minutes): the 32 temperatures at the window's first row and
    the chosen biases, by the program's own least-squares fit. The numbers
    are those the program writes to its state file, at full precision.

    Parameters
    ----------
    log : array_like, shape (n, 6)
        Rows of time (s, the clock of extinp.txt), flow (m^3/s, from this
        row's time until the next row's), measured outlet temperature (degC,
        nan where not measured), irradiance (W/m^2), ambient and inlet
        temperature (degC). Times rise strictly, flows are positive, every
        entry but the outlet is finite.
    p : array_like, shape (18,)
        Loop parameters (pv.txt).
    window : float, optional
        Fit only the rows of the last `window` minutes before the last row
        (``--window``, in minutes as there); default the whole log.
    biases : str or sequence of str
        The biases to estimate (``--biases``): a comma-separated string or a
        sequence of ``"irradiance"``, ``"ambient"``, ``"inlet"``, or
        ``"none"``; the others stay 0 (or the prior's).
    fit_factors : bool
        Fit the heat transfer between metal and fluid too (``--fit-factors``).
    prior : Estimate, str or path-like, optional
        An earlier estimate, or the file ``--prior-out`` wrote
        (``--prior``): its state carried forward is the start guess, its
        biases and factor weigh as sure as it was of them; a bias it knows
        is fitted whatever `biases` says, one it does not is held.

    Returns
    -------
    Estimate
        `state` (the 35 numbers of the state file), with the fit's RMS
        residual, samples, iterations and window.

    Raises
    ------
    ValueError
        A row the program's log reader refuses (``log: row 3: the flow is
        not positive (0)``, rows counted from 0), a window of fewer than 2
        rows, without an outlet measurement or of too many steps; an
        unknown bias name; a prior file that is not one (not a regular file
        of --prior-out's form), or a prior no fit could give (a bias or
        factor beyond the fit's bounds, information that is not symmetric
        positive semi-definite).
    RuntimeError
        The fit failed (a cost or a state at the last row that is not a
        finite number, no convergence):
        where the program exits with status 1 and writes nothing.
    """
    bias_text = _bias_list(biases)
    log, p, window = _c.checked(
        ("log", log, _c.log_table, None),
        ("p", p, _c.PARAMETERS, _c.finite),
        ("window", window, _c.scalar, _c.minutes))
    if prior is None:
        memory = None
    elif isinstance(prior, Estimate):
        memory = prior.memory
    elif isinstance(prior, (str, os.PathLike)):
        memory = _core.read_prior(os.fspath(prior))
    else:
        raise TypeError("prior: an Estimate or the name of a --prior-out file required")
    if memory is not None:
        memory = np.ascontiguousarray(memory, dtype=np.float64)
        if memory.shape != (102,) or not np.isfinite(memory).all():
            raise ValueError("prior: 102 finite numbers required, as --prior-out writes them")
    r = _core.estimate(log, p, 0.0 if window is None else float(window), bias_text,
                       bool(fit_factors), memory)
    if not r.pop("ok"):
        raise RuntimeError(f"the fit failed: {r['stop']}")
    return Estimate(**r)


def plot(runs, file: str | os.PathLike | None = None, labels=None):
    """Draw runs as ``plot_vantra`` does: schedules, outlet temperatures, costs.

    Three panels one above the other: the flow schedule with its bounds, the
    outlet temperature against the 220 degC set-point, the cost after each
    iteration. Several runs are overlaid, one colour each, with a legend of
    their names and final costs.

    Parameters
    ----------
    runs : Run, folder, or a list of them (at most 6)
        Results of `optimize` or `read_run`, or folders to read.
    file : str or path-like, optional
        Save the figure there (PNG, or another format matplotlib knows by
        the extension), drawn without a display; else a pyplot figure.
    labels : list of str, optional
        Names of the runs; default their `name`.

    Returns
    -------
    matplotlib.figure.Figure
    """
    from ._plot import draw

    if isinstance(runs, (Run, str, os.PathLike)):
        runs = [runs]
    runs = [r if isinstance(r, Run) else read_run(r) for r in runs]
    return draw(runs, file, labels)
