"""The `kestrel` command killed while it writes: `build`, `build -o` over a database, `add`, `update` and
`delete` run in child processes and are killed with SIGKILL from outside at seeded random times, or right after
a chosen durable step of one of their store calls (plain, and with each power-cut mode of the journal driver). After
each kill the file is recovered by opening it, read with h5py and searched with the package, memory and disk
engines: every molecule stored before is still there with its SMILES and fingerprint, found by its own
fingerprint at 1.0 and by its ID; every molecule the command adds or updates is all old or all new, and
findable; a build leaves the old file or the complete new one; no journal or temporary file is left behind
(of a killed build: once a later build of the same target has run).

The machinery (inputs made from the MOSES fixture, the runs, the checks) is tests/kill_harness.py's, which
bench/kill_matrix.py also runs for its full kill table; this is a CI-sized sample."""
import random

import pytest

import kill_harness as km

SEED = 1216
POWER_CUTS = ("drop", "prefix", "garble")


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    # 200 molecules, 66 added, 28 updated (3 of them respelt: same fingerprint, new SMILES) and 2 new IDs
    # through update: every command has a few hundred durable steps over 4-5 store calls.
    return km.make_inputs(tmp_path_factory.mktemp("kill") / "inputs", base=200, add=66, update=28, seed=SEED)


@pytest.fixture(scope="module")
def counted(inputs, tmp_path_factory):
    """Each command run to its end under the step-counting shim: (its store calls and their steps, the
    checked outcome), made on first use."""
    work = tmp_path_factory.mktemp("count")
    cache = {}

    def get(command):
        if command not in cache:
            cache[command] = km.count_steps(inputs, command, work / command)
        return cache[command]

    return get


def unsound(outcomes):
    """Lines naming every run that broke a promise."""
    return [o.line() for o in outcomes
            if o.state not in ("before", "after") or o.lost or o.wrong or o.hidden or o.ghost or o.by_id
            or o.leftovers]


@pytest.mark.parametrize("command", km.COMMANDS)
def test_command_run_to_its_end_writes_exactly_the_new_molecules(counted, command):
    calls, out = counted(command)
    assert out.ran == "finished"
    assert sum(n for _, n in calls) > 0, "the command took no durable step"
    assert out.state == "after" and not unsound([out]), out.line()


@pytest.mark.parametrize("command", km.COMMANDS)
def test_sigkill_from_outside_at_random_times(inputs, counted, tmp_path, command):
    """Three kills, uniform over the command's run time."""
    seconds = counted(command)[1].seconds
    rng = random.Random(f"{SEED}-{command}")
    outcomes = [km.run_external(inputs, command, tmp_path / "run", rng.uniform(0.0, seconds)) for _ in range(3)]
    bad = unsound(outcomes)
    assert not bad, "\n".join(bad)


def injected_cases():
    """Per command: in mode kill the middle step of its longest store call (clustering for build and add, the
    update itself for update, the delete for delete) and one seeded draw over all its steps; in each power-cut
    mode one draw."""
    return [(mode, command) for mode in ("kill",) + POWER_CUTS for command in ("build", "add", "update", "delete")]


@pytest.mark.parametrize("mode,command", injected_cases())
def test_killed_after_a_durable_step(inputs, counted, tmp_path, mode, command):
    calls, _ = counted(command)
    total = sum(n for _, n in calls)
    rng = random.Random(f"{SEED}-{mode}-{command}")
    steps = [rng.randint(1, total)]
    if mode == "kill":
        longest = max(range(len(calls)), key=lambda i: calls[i][1])
        steps.append(sum(n for _, n in calls[:longest]) + calls[longest][1] // 2)
    outcomes = [km.run_injected(inputs, command, tmp_path / "run", mode, calls, k) for k in steps]
    for o in outcomes:
        # a step the driver counts always kills, except the open's writes before its transaction begins
        assert o.ran == "killed" or " (open " in o.where, o.line()
    bad = unsound(outcomes)
    assert not bad, "\n".join(bad)


def test_build_over_a_database_with_a_hot_journal(inputs, counted, tmp_path):
    """`kestrel update` killed halfway through its update leaves a hot journal; `kestrel build -o` the same
    path then either refuses or replaces the file, and the file is the old one (recovered) or the new one,
    readable by h5py and the package, with no journal beside it."""
    calls, _ = counted("update")
    # the update's rows and clustering run in one write span where the package has one
    at = next(i for i, (name, _) in enumerate(calls) if name in ("write_span", "update_packed"))
    k = sum(n for _, n in calls[:at]) + calls[at][1] // 2
    out = km.run_build_over_hot(inputs, tmp_path / "run", "kill", calls, k)
    assert out.hot, out.line()  # the killed update did leave a journal
    bad = unsound([out])
    assert not bad, "\n".join(bad)
