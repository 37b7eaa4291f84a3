"""estimate: the numbers vantra-estimate writes, and a known bias found again."""

import dataclasses
import os
import subprocess
import threading

import numpy as np
import pytest

import vantra


def plant_log(day, bias):
    """The loop simulated from 160 degC with `bias` on its inputs, logged at the
    table's 15 s rows; the outlet is measured at every interval boundary."""
    u = 0.006 + 0.002 * np.sin(np.arange(180) / 9.0)
    times, X = vantra.simulate(u, day.p, day.ext, np.r_[np.full(32, 160.0), bias])
    rows = day.ext[day.ext[:, 0] < times[-1]]
    outlet = np.full(len(rows), np.nan)
    outlet[np.searchsorted(rows[:, 0], times[:-1])] = X[:-1, 31]
    flow = u[((rows[:, 0] - times[0]) // 60).astype(int)]
    return np.c_[rows[:, 0], flow, outlet, rows[:, 1:]]


@pytest.fixture(scope="module")
def log(day):
    return plant_log(day, [-100.0, 0.0, 0.0])


def test_a_known_irradiance_bias_is_found(day, log):
    e = vantra.estimate(log, day.p, window=60)
    assert abs(e.biases[0] + 100.0) < 20.0 and e.biases[1] == e.biases[2] == 0.0
    assert e.rows == 241 and e.samples == 60 and e.window == (log[-241, 0], log[-1, 0])
    assert e.rms < 0.5 and e.stop.startswith("CONVERGENCE")


@pytest.mark.parametrize("window, biases, options", [
    (None, "irradiance", []),
    (45, ["irradiance", "inlet"], ["--window", "45", "--biases", "irradiance,inlet"]),
    (30.5, "none", ["--window", "30.5", "--biases", "none"]),
])
def test_the_numbers_of_the_program(tmp_path, day, log, estimate_exe, window, biases, options):
    np.savetxt(tmp_path / "pv.txt", day.p, fmt="%.17g")
    np.savetxt(tmp_path / "plant.log", log, fmt="%.17g")
    subprocess.run([estimate_exe, "-C", tmp_path, *options, "plant.log"], check=True,
                   capture_output=True)
    written = np.loadtxt(tmp_path / "state.txt", max_rows=2).ravel()
    written = np.r_[written, np.loadtxt(tmp_path / "state.txt", skiprows=2)]
    state = vantra.estimate(log, day.p, window=window, biases=biases).state
    # The program prints ten significant digits of these same doubles.
    assert [float(f"{v:.10g}") for v in state] == written.tolist()


def test_threads_give_the_same_bits(day, log):
    alone = vantra.estimate(log, day.p, window=20).state
    together = [None] * 4

    def work(k):
        together[k] = vantra.estimate(log, day.p, window=20).state

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(together))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(alone, s) for s in together)


def test_a_state_that_is_not_finite_is_never_returned(day):
    # The last outlet not measured, and the model blows up in the last span.
    log = np.array([[39600, 0.005, 150.5, 880, 27, 152],
                    [39615, 0.005, 151.0, 881, 27, 152],
                    [39630, 0.005, 151.2, 882, 27, 152],
                    [39645, 0.005, np.nan, 882, 1e5, 152]])
    with pytest.raises(RuntimeError, match="the state at the last row is not a finite number"):
        vantra.estimate(log, day.p)


def test_the_memory_keeps_the_bias_in_a_short_window(tmp_path, day, log, estimate_exe):
    # An estimate of all but the last 3 minutes, then a window of 3 minutes
    # (three outlet samples): too short to tell a bias by itself.
    first = vantra.estimate(log[:-12], day.p, window=30)
    alone = vantra.estimate(log, day.p, window=3, biases="none")
    assert alone.biases[0] == 0.0
    later = vantra.estimate(log, day.p, window=3, biases="none", prior=first)
    assert abs(later.biases[0] + 100.0) < 10.0
    # The same through the program's files: --prior-out, then --prior.
    np.savetxt(tmp_path / "pv.txt", day.p, fmt="%.17g")
    np.savetxt(tmp_path / "first.log", log[:-12], fmt="%.17g")
    np.savetxt(tmp_path / "plant.log", log, fmt="%.17g")
    subprocess.run([estimate_exe, "-C", tmp_path, "--window", "30", "--prior-out", "prior.txt",
                    "first.log"], check=True, capture_output=True)
    subprocess.run([estimate_exe, "-C", tmp_path, "--window", "3", "--biases", "none",
                    "--prior", "prior.txt", "plant.log"], check=True, capture_output=True)
    written = np.array(open(tmp_path / "state.txt").read().split(), float)
    from_file = vantra.estimate(log, day.p, window=3, biases="none",
                                prior=tmp_path / "prior.txt").state
    assert [float(f"{v:.10g}") for v in from_file] == written.tolist()
    assert np.allclose(from_file, later.state, atol=1e-6)
    with pytest.raises(ValueError, match="prior.txt: 3 numbers; expected 102"):
        (tmp_path / "prior.txt").write_text("1 2 3\n")
        vantra.estimate(log, day.p, prior=tmp_path / "prior.txt")


def test_a_prior_no_fit_gives_is_refused(tmp_path, day, log):
    # The program's checks: a bias beyond the fit's bounds held as sure, a
    # FIFO that would hold the read until someone wrote into it.
    first = vantra.estimate(log[:-12], day.p, window=30)
    memory = first.memory.copy()
    memory[66] = 1500.0  # the irradiance bias, after the times and 2 x 32 temperatures
    with pytest.raises(ValueError, match=r"prior: the irradiance bias \(1500 W/m2\) is beyond"):
        vantra.estimate(log, day.p, prior=dataclasses.replace(first, memory=memory))
    os.mkfifo(tmp_path / "prior.txt")
    with pytest.raises(ValueError, match="prior.txt: cannot open: not a regular file"):
        vantra.estimate(log, day.p, prior=tmp_path / "prior.txt")


def test_factors_fitted_on_a_right_model_stay_near_one(day, log):
    e = vantra.estimate(log, day.p, window=60, fit_factors=True)
    assert abs(e.heat_transfer - 1.0) < 0.05
    changed = np.flatnonzero(e.parameters != day.p)
    assert set(changed.tolist()) <= {6}
    assert e.memory.shape == (102,)
