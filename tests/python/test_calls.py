"""Wrong calls raise an exception naming the argument; threads change no bit."""

import threading

import numpy as np
import pytest

import vantra


def wrong_calls(d):
    u, p, ext, x = d.u0, d.p, d.ext, np.full(33, 148.0)
    at = lambda a, i, v: np.where(np.arange(a.size).reshape(a.shape) == i, v, a)  # noqa: E731
    log = np.c_[ext[:8, 0], np.full(8, 0.004), np.full(8, 150.0), ext[:8, 1:]]
    no_metal = at(p, 1, p[2])  # outer diameter = inner
    return [
        ("u 179", lambda: vantra.cost(u[:179], p, ext), ValueError, "u: 179 numbers"),
        ("u 180x2", lambda: vantra.cost(np.c_[u, u], p, ext), ValueError, "u: shape (180, 2)"),
        ("p 17", lambda: vantra.cost(u, p[:17], ext), ValueError, "p: 17 numbers"),
        ("ext 3 columns", lambda: vantra.cost(u, p, ext[:, :3]), ValueError, "ext: shape"),
        ("ext transposed", lambda: vantra.simulate(u, p, ext.T), ValueError, "ext: shape"),
        ("ext 2 rows", lambda: vantra.cost(u, p, ext[:2]), ValueError,
         "ext: 2 rows: more than 2 external data points required"),
        ("ext 1031 rows", lambda: vantra.optimize(p, np.r_[ext, ext[:306]]), ValueError,
         "ext: 1031 rows: at most 1030"),
        ("state 34", lambda: vantra.cost(u, p, ext, state=np.ones(34)), ValueError, "state: 34"),
        ("size before class", lambda: vantra.cost(["a"] * 180, p, ext[:2]), ValueError,
         "ext: 2 rows"),
        ("text u", lambda: vantra.cost(["a"] * 180, p, ext), TypeError, "u: real numbers"),
        ("complex p", lambda: vantra.cost(u, p + 1j, ext), TypeError, "p: real numbers"),
        ("ragged ext", lambda: vantra.cost(u, p, [[1, 2, 3, 4], [1]]), ValueError, "ext: not an"),
        ("class before value", lambda: vantra.cost(at(u, 3, 0), p + 1j, ext), TypeError, "p:"),
        ("flow 0", lambda: vantra.cost(at(u, 16, 0.0), p, ext), ValueError,
         "u[16] is 0.0: flows must be positive and finite"),
        ("flow -0", lambda: vantra.cost(at(u, 5, -0.0), p, ext), ValueError, "u[5] is -0.0"),
        ("flow nan", lambda: vantra.simulate(at(u, 89, np.nan), p, ext), ValueError, "u[89] is nan"),
        ("flow inf", lambda: vantra.cost(at(u, 2, np.inf), p, ext, gradient=True), ValueError,
         "u[2] is inf"),
        ("first time nan", lambda: vantra.cost(u, p, at(ext, 0, np.nan)), ValueError,
         "ext[0, 0] is nan"),
        ("start 1e20 s", lambda: vantra.cost(u, p, at(ext, 0, 1e20)), ValueError,
         "ext[0, 0] is 1e+20: the horizon must start within 1e+15 s of 0"),
        ("state below 0 K", lambda: vantra.cost(u, p, ext, state=[-300.0] + [20.0] * 31),
         ValueError, "state[0] is -300.0 degC: below absolute zero"),
        ("state bias inf", lambda: vantra.cost(u, p, ext, state=[20.0] * 32 + [0, np.inf, 0]),
         ValueError, "state[33] is inf"),
        ("schedule nan", lambda: vantra.optimize(p, ext, schedule=at(u, 0, np.nan)), ValueError,
         "schedule[0] is nan"),
        ("method", lambda: vantra.optimize(p, ext, method="newton"), ValueError, "method: 'newton'"),
        ("callback", lambda: vantra.optimize(p, ext, callback=3), TypeError, "callback"),
        ("x 34", lambda: vantra.derivative(0.0, np.ones(34), 0.004, p, ext), ValueError, "x: 34"),
        ("x 1x33 and t 2", lambda: vantra.derivative([1, 2], x[None, :], 0.004, p, ext),
         ValueError, "t: 2 numbers"),
        ("negative flow", lambda: vantra.derivative(0.0, x, -1e-3, p, ext), ValueError, "u is -0.001"),
        ("table 2 rows", lambda: vantra.derivative(0.0, x, 0.004, p, ext[:2]), ValueError,
         "ext: ERROR IN DXDT: NO EXTERNAL DATA"),
        ("table 0 rows", lambda: vantra.outputs(0.0, x, p, np.zeros((0, 4))), ValueError,
         "ext: ERROR IN YOUT: NO EXTERNAL DATA"),
        ("p for outputs", lambda: vantra.outputs(0.0, x, p[:3], ext), ValueError, "p: 3 numbers"),
        ("log 5 columns", lambda: vantra.estimate(log[:, :5], p), ValueError,
         "log: shape (8, 5); expected n x 6"),
        ("text log", lambda: vantra.estimate(log.astype(str), p), TypeError, "log: real numbers"),
        ("log flow 0", lambda: vantra.estimate(at(log, 19, 0.0), p), ValueError,
         "log: row 3: the flow is not positive (0)"),
        ("log time back", lambda: vantra.estimate(at(log, 24, 0.0), p), ValueError,
         "log: row 4: the time (0) is not after the one before it (39645)"),
        ("log ambient nan", lambda: vantra.estimate(at(log, 4, np.nan), p), ValueError,
         "log: row 0: the ambient temperature is nan; only the outlet may be"),
        ("log outlet inf", lambda: vantra.estimate(at(log, 8, np.inf), p), ValueError,
         "log: row 1: the outlet temperature is not finite (inf)"),
        ("log 1 row", lambda: vantra.estimate(log[:1], p), ValueError,
         "log: 1 row; at least 2 are needed"),
        ("log no outlet", lambda: vantra.estimate(np.c_[log[:, :2], np.full(8, np.nan), log[:, 3:]],
                                                  p), ValueError,
         "log: no outlet measurement in the window"),
        ("window of 1 row", lambda: vantra.estimate(log, p, window=0.2), ValueError,
         "log: the window holds 1 row"),
        ("window 0", lambda: vantra.estimate(log, p, window=0), ValueError,
         "window is 0.0: not a positive number of minutes"),
        ("window nan", lambda: vantra.estimate(log, p, window=np.nan), ValueError, "window is nan"),
        ("biases unknown", lambda: vantra.estimate(log, p, biases="sun"), ValueError,
         "biases: 'sun' is not a list of irradiance, ambient, inlet, or none"),
        ("biases twice", lambda: vantra.estimate(log, p, biases=["inlet", "inlet"]), ValueError,
         "biases: 'inlet,inlet'"),
        ("biases not names", lambda: vantra.estimate(log, p, biases=[1]), TypeError, "biases:"),
        ("fit fails", lambda: vantra.estimate(log, no_metal), RuntimeError,
         "the fit failed: the cost of the starting point is not a finite number"),
        ("run folder", lambda: vantra.read_run("/nonexistent"), FileNotFoundError, "vantra.dat"),
        ("day folder", lambda: vantra.read_day("/nonexistent"), FileNotFoundError, "pv.txt"),
    ]


def test_wrong_calls(day):
    for name, call, error, message in wrong_calls(day):
        with pytest.raises(error) as caught:
            call()
        assert message in str(caught.value), name


@pytest.mark.parametrize("pv, extinp, error, message", [
    ("0.62 0.031 abc", "", ValueError, "pv.txt: line 1: 'abc' is not a number"),
    ("1 2 3", "", ValueError, "pv.txt: end of file after 3 of 18 values"),
    ("1 " * 18, "1 2 3 4\n5 6 7 8\n", ValueError, "More than 2 external data points required"),
    ("1 " * 18, "1 2 3 4\n5 6 x 8\n", ValueError, "extinp.txt: line 2: 'x' is not a number"),
    ("1 " * 18, None, FileNotFoundError, "extinp.txt"),
])
def test_day_files_refused_with_the_programs_messages(tmp_path, pv, extinp, error, message):
    (tmp_path / "pv.txt").write_text(pv)
    if extinp is not None:
        (tmp_path / "extinp.txt").write_text(extinp)
    with pytest.raises(error, match=message):
        vantra.read_day(tmp_path)
    assert sorted(f.name for f in tmp_path.iterdir()) == sorted(
        ["pv.txt"] + ([] if extinp is None else ["extinp.txt"]))


def test_day_warnings(tmp_path, day):
    np.savetxt(tmp_path / "pv.txt", day.p)
    rows = np.c_[39600 + 5 * np.arange(1100), np.ones((1100, 3))]
    np.savetxt(tmp_path / "extinp.txt", rows)
    with pytest.warns(vantra.VantraWarning) as seen:
        p, ext = vantra.read_day(tmp_path)
    assert ext.shape == (1030, 4) and np.array_equal(ext, rows[:1030])
    assert [str(w.message).split(": ", 1)[1] for w in seen] == [
        "Warning: Length external data exceeds internal array length",
        "Warning: Final time exceeds external input data"]


def test_threads_give_the_same_bits(day):
    rng = np.random.default_rng(3)
    schedules = [rng.uniform(0.002, 0.012, 180) for _ in range(8)]
    other = day.p.copy()
    other[0] *= 0.9  # a second loop: evaluators of both kinds in use at once
    jobs = [(u, day.p if k % 2 else other) for k, u in enumerate(schedules)]
    alone = [vantra.cost(u, p, day.ext, gradient=True) for u, p in jobs]
    exact = vantra.optimize(other, day.ext, method="exact")
    together = [None] * len(jobs)
    beside = []

    def work(k):
        for _ in range(3):
            u, p = jobs[k]
            together[k] = vantra.cost(u, p, day.ext, gradient=True)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(jobs))]
    threads.append(threading.Thread(
        target=lambda: beside.append(vantra.optimize(other, day.ext, method="exact"))))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for (J, g), (J2, g2) in zip(alone, together):
        assert J == J2 and np.array_equal(g, g2)
    assert np.array_equal(beside[0].history, exact.history)
    assert np.array_equal(beside[0].temperatures, exact.temperatures)
