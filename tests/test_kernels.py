"""Kernel levels: every level the processor runs gives the counts of a plain per-bit reference; the level in
use is the best one or the one KESTREL_KERNEL_LEVEL forces; and the whole search test file passes at each
lower level too (the searches there run on that level's kernels)."""
import os
import platform
import shutil
import subprocess
import sys

import pytest

import kestrelLib
from conftest import child_env as shared_child_env  # noqa: E402

LEVELS = ["portable", "popcnt", "avx2", "avx512bw", "avx512vpopcntdq"]
HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "..", "src", "kestrel")
X86 = platform.machine().lower() in ("x86_64", "amd64")

KERNEL_CHECK = r"""
#include <cstdio>
#include <random>
#include <vector>
#include "utils/bitops.h"
using namespace utils;
typedef unsigned long long u64;

// Plain per-bit reference: no word-level trick shared with any kernel.
static unsigned plainCommon(const u64* a, const u64* b, size_t words) {
    unsigned c = 0;
    for (size_t w = 0; w < words; ++w)
        for (int j = 0; j < 64; ++j) c += ((a[w] >> j) & (b[w] >> j)) & 1;
    return c;
}

static int check(const KernelSet& k) {
    std::mt19937_64 gen(5);
    // Widths 1..40 cover every tail length and the fixed 8/16/32-word paths; strides longer than the width
    // leave words between records that must not be counted; record 1 has every bit, record 2 none.
    for (size_t words = 1; words <= 40; ++words)
        for (size_t extra : {0, 3}) {
            const size_t stride = words + extra, count = 37;
            std::vector<u64> q(words), recs(stride * count);
            for (auto& w : q) w = gen() | gen();
            for (auto& w : recs) w = gen() & gen();
            for (size_t w = 0; w < words; ++w) recs[stride + w] = ~0ULL, recs[2 * stride + w] = 0;
            // 64 blocks of 8 bits give byte counts of 8 in every lane: the most a byte counter holds.
            std::vector<uint32_t> got(count);
            k.andPopcountMany(q.data(), recs.data(), stride, count, words, got.data());
            for (size_t i = 0; i < count; ++i)
                if (got[i] != plainCommon(q.data(), recs.data() + i * stride, words)) {
                    std::printf("%s andPopcountMany width %zu stride %zu record %zu: %u\n", k.name, words, stride, i, got[i]);
                    return 1;
                }
        }
    // A query of all ones against all-ones records of 2048 bits: counts of 2048, the largest a byte-sum
    // kernel must carry past 255.
    {
        const size_t words = 32, count = 3;
        std::vector<u64> q(words, ~0ULL), recs(words * count, ~0ULL);
        std::vector<uint32_t> got(count);
        k.andPopcountMany(q.data(), recs.data(), words, count, words, got.data());
        for (size_t i = 0; i < count; ++i)
            if (got[i] != 2048) { std::printf("%s andPopcountMany all ones: %u\n", k.name, got[i]); return 1; }
    }
    // Column index of 3 chunks of 512 records; needs around the query size, where chunks are dropped early.
    const size_t bits = 256, stride = 24;
    std::vector<u64> rows(bits * stride);
    for (auto& w : rows) w = gen() | gen();  // 3 of 4 bits set: counts near every need tried
    for (size_t i = 0; i < bits; ++i) rows[i * stride + 1] |= 1ULL << 5;  // record 69 has every bit
    for (size_t nq : {0, 1, 8, 9, 45, 100, 256}) {
        std::vector<uint32_t> qbits;
        for (size_t i = 0; i < nq; ++i) qbits.push_back((uint32_t)((i * 37 + 11) % bits));
        for (size_t need : {(size_t)0, (size_t)1, nq / 2, nq * 3 / 4, nq > 0 ? nq - 1 : 0, nq, nq + 1})
            for (size_t word = 0; word < stride; word += 8) {
                u64 out[8], out2[8], planes[8 * 33];
                k.columnsAtLeast(rows.data(), stride, word, qbits.data(), nq, need, out);
                k.columnCounts(rows.data(), stride, word, qbits.data(), nq, need, out2, planes);
                int levels = 0;
                while (levels < 64 && (nq >> levels) != 0) ++levels;
                for (size_t kk = 0; kk < 8; ++kk)
                    for (size_t j = 0; j < 64; ++j) {
                        size_t c = 0;
                        for (uint32_t b : qbits) c += (rows[b * stride + word + kk] >> j) & 1;
                        if (((out[kk] >> j) & 1) != (c >= need ? 1u : 0u) || ((out2[kk] >> j) & 1) != (c >= need ? 1u : 0u)) {
                            std::printf("%s columnsAtLeast nq %zu need %zu record %zu\n", k.name, nq, need, (word + kk) * 64 + j);
                            return 1;
                        }
                        // a passing record's exact count is read back from the planes
                        if (c >= need && countFromPlanes(planes, levels, kk, (unsigned)j) != c) {
                            std::printf("%s columnCounts nq %zu need %zu record %zu: %u, not %zu\n", k.name, nq, need,
                                        (word + kk) * 64 + j, countFromPlanes(planes, levels, kk, (unsigned)j), c);
                            return 1;
                        }
                    }
            }
    }
    // The sparse form of 3 blocks whose rows run from empty through a few members (lists) to dense (whole
    // rows), every kind next to every other; the counts must be those of the plain rows.
    {
        const size_t sbits = 320, blocks = 3;
        std::vector<u64> plain(sbits * blocks * 8, 0);
        for (size_t i = 0; i < sbits; ++i)
            for (size_t b = 0; b < blocks; ++b) {
                const size_t kind = (i * 7 + b) % 5;  // 0 empty, 1 one member, 2 about 20, 3 exactly 31 or 32, 4 dense
                u64* row = &plain[(i * blocks + b) * 8];
                if (kind == 1) row[gen() % 8] |= 1ULL << (gen() % 64);
                if (kind == 2) for (int k = 0; k < 20; ++k) row[gen() % 8] |= 1ULL << (gen() % 64);
                if (kind == 3) for (size_t k = 0; k < 31 + i % 2; ++k) row[k % 8] |= 1ULL << ((k * 13 + i) % 64);
                if (kind == 4) for (size_t w = 0; w < 8; ++w) row[w] = gen() | gen();
            }
        plain[(5 * blocks + 1) * 8 + 7] = ~0ULL;  // record 511 of block 1 has bit 5
        // Bit-major, as the engine keeps it: every bit's rows of blocks 0, 1, 2 back to back.
        std::vector<uint32_t> starts;
        std::vector<uint16_t> pool;
        for (size_t i = 0; i < sbits; ++i)
            for (size_t b = 0; b <= blocks; ++b) {
                starts.push_back((uint32_t)pool.size());
                if (b == blocks) break;
                const u64* row = &plain[(i * blocks + b) * 8];
                std::vector<uint16_t> members;
                for (size_t r = 0; r < 512; ++r)
                    if ((row[r / 64] >> (r % 64)) & 1) members.push_back((uint16_t)r);
                if (members.size() >= 32) {
                    const uint16_t* halves = reinterpret_cast<const uint16_t*>(row);
                    pool.insert(pool.end(), halves, halves + 32);
                } else {
                    pool.insert(pool.end(), members.begin(), members.end());
                }
            }
        std::vector<SparseColumnBlock> sparse(blocks);
        for (size_t b = 0; b < blocks; ++b) sparse[b] = {starts.data() + b, blocks + 1, pool.data()};
        for (size_t nq : {0, 1, 7, 8, 9, 16, 45, 100, 320}) {
            std::vector<uint32_t> qbits;
            for (size_t i = 0; i < nq; ++i) qbits.push_back((uint32_t)((i * 41 + 5) % sbits));
            for (size_t b = 0; b < blocks; ++b) {
                std::vector<size_t> counts(512, 0);
                for (uint32_t q : qbits)
                    for (size_t r = 0; r < 512; ++r) counts[r] += (plain[(q * blocks + b) * 8 + r / 64] >> (r % 64)) & 1;
                size_t most = 0;
                for (size_t c : counts) most = c > most ? c : most;
                for (size_t need : {(size_t)0, (size_t)1, nq / 4, nq / 2, most, most + 1, nq}) {
                    u64 out[8], planes[8 * 33];
                    k.sparseColumnCounts(sparse[b], qbits.data(), nq, need, out, planes);
                    int levels = 0;
                    while (levels < 64 && (nq >> levels) != 0) ++levels;
                    for (size_t r = 0; r < 512; ++r) {
                        const size_t c = counts[r];
                        if (((out[r / 64] >> (r % 64)) & 1) != (c >= need ? 1u : 0u) ||
                            (c >= need && countFromPlanes(planes, levels, r / 64, (unsigned)(r % 64)) != c)) {
                            std::printf("%s sparseColumnCounts nq %zu need %zu block %zu record %zu: count %zu\n", k.name,
                                        nq, need, b, r, c);
                            return 1;
                        }
                    }
                }
            }
        }
    }
    return 0;
}

int main() {
    for (int l = 0; l < kKernelLevels; ++l) {
        if (!kernelLevelSupported((KernelLevel)l)) continue;
        const KernelSet k = kernelsFor((KernelLevel)l);
        if (check(k) != 0) return 1;
        std::printf("checked %s\n", k.name);
    }
    return 0;
}
"""


def clean_env(**extra):
    """The sanitizer run preloads its runtime into this process; compilers and plain programs need none."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.endswith("SAN_OPTIONS")}
    env.pop("KESTREL_KERNEL_LEVEL", None)
    env.update(extra)
    return env


def supported_levels():
    """The levels below the one in use (all supported, each level's instructions being part of the next)."""
    best = kestrelLib.kernel_level()
    return LEVELS[: LEVELS.index(best) + 1]


def test_every_supported_level_equals_the_plain_reference(tmp_path):
    if shutil.which("g++") is None:
        pytest.skip("no C++ compiler")
    (tmp_path / "check.cpp").write_text(KERNEL_CHECK)
    sources = [os.path.join(SRC, "utils", f) for f in sorted(os.listdir(os.path.join(SRC, "utils")))
               if f.startswith("bitops") and f.endswith(".cpp")]
    flags = ["-mpopcnt", "-DKESTREL_X86_KERNELS=1"] if X86 else []
    exe = tmp_path / "check"
    subprocess.run(["g++", "-O2", "-std=c++17", *flags, "-I", SRC, str(tmp_path / "check.cpp"), *sources,
                    "-o", str(exe)], check=True, env=clean_env())
    run = subprocess.run([str(exe)], capture_output=True, text=True, env=clean_env(), timeout=300)
    assert run.returncode == 0, run.stdout
    checked = [line.split()[1] for line in run.stdout.splitlines()]
    assert checked[0] == "portable"
    # The module runs a level checked here (the best one, unless forced or built portable only).
    assert kestrelLib.kernel_level() in checked
    if X86 and "KESTREL_KERNEL_LEVEL" not in os.environ and kestrelLib.kernel_level() != "portable":
        assert checked == supported_levels()


def child_env(level):
    """A child's environment (see conftest) with the kernel level forced."""
    return shared_child_env(KESTREL_KERNEL_LEVEL=level)


def level_in_child(value):
    code = "import kestrelLib; print(kestrelLib.kernel_level())"
    env = child_env(value)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120,
                          cwd=os.getcwd())


def test_forced_level_falls_back_to_the_best_supported():
    if "KESTREL_KERNEL_LEVEL" in os.environ:
        pytest.skip("this run forces a level itself")
    best = kestrelLib.kernel_level()
    assert best in LEVELS
    for name in LEVELS:
        run = level_in_child(name)
        assert run.returncode == 0, run.stderr
        expected = name if LEVELS.index(name) <= LEVELS.index(best) else best
        assert run.stdout.strip() == expected


@pytest.mark.parametrize("value", ["AVX2", "sse4", "avx2 "])
def test_unknown_level_fails_the_import_with_the_levels_listed(value):
    run = level_in_child(value)
    assert run.returncode != 0
    assert "ImportError" in run.stderr
    assert f"KESTREL_KERNEL_LEVEL='{value}' names no kernel level" in run.stderr
    assert "portable, popcnt, avx2, avx512bw, avx512vpopcntdq" in run.stderr


@pytest.mark.parametrize("level", ["popcnt", "avx2", "avx512bw"])
def test_search_tests_pass_at_a_forced_lower_level(level):
    if "KESTREL_KERNEL_LEVEL" in os.environ:
        pytest.skip("this run forces a level itself")
    levels = supported_levels()
    if level not in levels:
        pytest.skip(f"the processor does not run {level}")
    if level == levels[-1]:
        pytest.skip(f"{level} is the best level here: the normal run covers it")
    env = child_env(level)
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-x",
                          os.path.join(HERE, "test_search.py")], capture_output=True, text=True, env=env,
                         timeout=1800, cwd=os.getcwd())
    assert run.returncode == 0, run.stdout[-5000:]
    assert " passed" in run.stdout.splitlines()[-1]
