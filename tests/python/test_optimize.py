"""optimize against the vantra program's result files, bit for bit as printed."""

import numpy as np
import pytest

import vantra
from conftest import GOLDEN, e_field, fifteen, run_program, write_day


def assert_same_results(run, folder):
    """vantra.dat to its six digits, time.dat's iterations and costs to fifteen."""
    blocks = np.array((folder / "vantra.dat").read_text().split()).reshape(181, 34)
    assert [e_field(t) for t in run.times] == list(blocks[:, 0])
    assert [e_field(u) for u in run.schedule] == list(blocks[:-1, 1])
    assert [e_field(x) for x in run.temperatures.ravel()] == list(blocks[:, 2:].ravel())
    log = np.array((folder / "time.dat").read_text().split(), dtype=float).reshape(-1, 3)
    assert run.iterations == int(log[-1, 0]) == len(run.history)
    assert [fifteen(c) for c in run.history] == list(log[:, 2])
    assert run.cost == run.history[-1]


@pytest.fixture(scope="module")
def classic(day):
    return vantra.optimize(day.p, day.ext)


def test_classic_gives_the_golden_run(day, classic):
    assert_same_results(classic, GOLDEN)
    assert classic.stop is None
    assert classic.cost == vantra.cost(classic.schedule, day.p, day.ext)


@pytest.mark.parametrize("start", ["default", "state and schedule"])
def test_exact_gives_what_vantra_exact_gives(day, vantra_exe, tmp_path, start):
    folder = write_day(tmp_path / "day", day.p, day.ext)
    args, kwargs = ["--exact"], {}
    if start != "default":
        state = np.concatenate([np.linspace(150, 215, 32), [12.5, -1.0, 0.75]])
        schedule = np.linspace(0.001, 0.013, 180)  # clipped at both ends
        np.savetxt(tmp_path / "state.txt", state, fmt="%.17g")
        np.savetxt(tmp_path / "old.txt", schedule, fmt="%.17g")
        args += ["--state", str(tmp_path / "state.txt"), "--schedule", str(tmp_path / "old.txt")]
        kwargs = {"state": state, "schedule": schedule}
    console = run_program(vantra_exe, folder, *args)
    run = vantra.optimize(day.p, day.ext, method="exact", **kwargs)
    assert_same_results(run, folder)
    assert " " + run.stop in console.splitlines()


def test_callback_sees_every_iteration_and_may_stop_the_run(day, classic):
    for method in ["classic", "exact"]:
        seen = []

        def watch(it):
            seen.append(it)
            return it.iteration == 3

        run = vantra.optimize(day.p, day.ext, method=method, callback=watch)
        assert [it.iteration for it in seen] == [1, 2, 3]
        assert run.iterations == 3 and np.array_equal(run.history, [it.cost for it in seen])
        assert np.array_equal(run.schedule, seen[-1].schedule)
        assert run.stop.startswith("Stopped: by the callback after 3 iterations")
    # Stopped early, the classic run went the same way as the whole one.
    first = vantra.optimize(day.p, day.ext, callback=lambda it: it.iteration == 2)
    assert np.array_equal(first.history, classic.history[:2])


def test_an_exception_in_the_callback_ends_the_run(day):
    def fail(it):
        raise KeyError("stop here")

    for method in ["classic", "exact"]:
        with pytest.raises(KeyError, match="stop here"):
            vantra.optimize(day.p, day.ext, method=method, callback=fail)
    assert vantra.cost(day.u0, day.p, day.ext) > 0  # and the module still works


def test_nothing_printed_or_written(day, tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    vantra.optimize(day.p, day.ext, callback=lambda it: True)
    vantra.optimize(day.p, day.ext, method="exact")
    assert capfd.readouterr() == ("", "") and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("method", ["classic", "exact"])
def test_a_start_without_finite_cost_stops_at_once(day, method):
    p = day.p.copy()
    p[1] = p[2]  # no metal: no heat capacity
    run = vantra.optimize(p, day.ext, method=method, state=[148.0] * 32)
    assert run.iterations == 0 and not np.isfinite(run.cost)
    assert run.stop.startswith("Stopped: the cost of the initial schedule is not a finite "
                               "number after 0 iterations")


def test_read_run_and_plot(classic, tmp_path):
    golden = vantra.read_run(GOLDEN)
    assert golden.iterations == 17 and golden.name == "passing-clouds"
    assert golden.temperatures.shape == (181, 32) and golden.schedule.shape == (180,)
    assert golden.cost == fifteen(classic.cost)
    vantra.plot([GOLDEN, classic], file=tmp_path / "runs.png", labels=["golden", "here"])
    assert (tmp_path / "runs.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    with pytest.raises(FileNotFoundError):
        vantra.read_run(tmp_path)


@pytest.mark.parametrize("method", ["classic", "exact"])
def test_a_start_without_a_finite_cost_stops_the_run(day, method):
    p = day.p.copy()
    p[1] = p[2]  # outer diameter = inner: no metal in the tube
    run = vantra.optimize(p, day.ext, method=method)
    assert run.stop.startswith("Stopped: the cost of the initial schedule is not a finite number"
                               " after 0 iterations")
    assert run.iterations == 0 and len(run.history) == 0


def test_a_gradient_that_is_not_finite_stops_the_classic_run(day):
    run = vantra.optimize(day.p, day.ext, state=np.r_[np.full(32, 148.0), -1500.0, 0.0, 0.0])
    assert run.stop == "Stopped: the gradient is not a finite number after 0 iterations"
    assert np.isfinite(run.cost) and run.cost == run.initial_cost and run.iterations == 0
    assert np.isfinite(run.temperatures).all()
