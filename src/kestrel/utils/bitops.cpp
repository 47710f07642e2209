// The portable kernels and the one place where the kernel level is chosen.
#include "bitops.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bitops_body.h"

namespace utils {

// Record i's words start at recs + i * stride, so with stride 10 and nWords 8 record 2 reads words
// 20 to 27 and the two words left over in each record are skipped.
void andPopcountManyPortable(const uint64* q, const uint64* recs, size_t stride, size_t count, size_t nWords,
                             uint32_t* out) {
    for (size_t i = 0; i < count; ++i) out[i] = (uint32_t)andPopcount(q, recs + i * stride, nWords);
}

void columnsAtLeastPortable(const uint64* rows, size_t rowStride, size_t word, const uint32_t* qbits, size_t nq,
                            uint64 need, uint64* out) {
    // Runs the shared body from bitops_body.h with WordLanes as its lane type and without a planes
    // argument, so only the out mask is produced.
    columnsAtLeastBody<WordLanes>(rows, rowStride, word, qbits, nq, need, out);
}

void columnCountsPortable(const uint64* rows, size_t rowStride, size_t word, const uint32_t* qbits, size_t nq,
                  uint64 need, uint64* out, uint64* planes) {
    // The same body given planes, which is how columnCounts also hands back each record's exact
    // count.
    columnsAtLeastBody<WordLanes>(rows, rowStride, word, qbits, nq, need, out, planes);
}

void sparseColumnCountsPortable(const SparseColumnBlock& block, const uint32_t* qbits, size_t nq, uint64 need,
                                uint64* out, uint64* planes) {
    sparseColumnCountsBody<WordLanes>(block, qbits, nq, need, out, planes);
}

// Indexed by the KernelLevel value, so the order must follow the enum; these texts are also the
// only values KESTREL_KERNEL_LEVEL accepts.
static const char* const kLevelNames[kKernelLevels] = {"portable", "popcnt", "avx2", "avx512bw", "avx512vpopcntdq"};

KernelSet kernelsFor(KernelLevel level) {
    const char* name = kLevelNames[(int)level];
    switch (level) {
#if defined(KESTREL_X86_KERNELS)
        case KernelLevel::Popcnt: return {level, name, andPopcountManyPopcnt, columnsAtLeastPopcnt, columnCountsPopcnt, sparseColumnCountsPopcnt};
        case KernelLevel::Avx2: return {level, name, andPopcountManyAvx2, columnsAtLeastAvx2, columnCountsAvx2, sparseColumnCountsAvx2};
        case KernelLevel::Avx512bw: return {level, name, andPopcountManyAvx512bw, columnsAtLeastAvx512bw, columnCountsAvx512bw, sparseColumnCountsAvx512bw};
        // The column count needs no VPOPCNTQ: the AVX-512F/BW one serves both AVX-512 levels.
        case KernelLevel::Avx512vpopcntdq:
            return {level, name, andPopcountManyAvx512vpopcntdq, columnsAtLeastAvx512bw, columnCountsAvx512bw, sparseColumnCountsAvx512bw};
#endif
        case KernelLevel::Portable: return {level, name, andPopcountManyPortable, columnsAtLeastPortable, columnCountsPortable, sparseColumnCountsPortable};
        // In a build without KESTREL_X86_KERNELS the x86 levels land here and keep their name but
        // get null kernels.
        default: return {level, name, nullptr, nullptr, nullptr, nullptr};
    }
}

bool kernelLevelSupported(KernelLevel level) {
    if (level == KernelLevel::Portable) return true;
#if defined(KESTREL_X86_KERNELS)
    // libgcc's check also asks the OS (XGETBV) whether it saves the vector registers.
    __builtin_cpu_init();
    // Every x86 level needs POPCNT, and each case also asks for all the features of the levels
    // below it, so a supported level implies that every lower level is supported, which
    // chooseKernels relies on.
    const bool popcnt = __builtin_cpu_supports("popcnt");
    switch (level) {
        case KernelLevel::Popcnt: return popcnt;
        case KernelLevel::Avx2: return popcnt && __builtin_cpu_supports("avx2");
        case KernelLevel::Avx512bw:
            return popcnt && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
        case KernelLevel::Avx512vpopcntdq:
            return popcnt && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vpopcntdq");
        default: return false;
    }
#else
    return false;
#endif
}

namespace {

KernelSet chooseKernels() {
    int best = 0;
    // Walks down from the highest level and stops at the first supported one; when no level above
    // portable runs, best stays 0.
    for (int l = kKernelLevels - 1; l > 0; --l)
        if (kernelLevelSupported((KernelLevel)l)) {
            best = l;
            break;
        }
    const char* forced = std::getenv("KESTREL_KERNEL_LEVEL");
    if (forced != nullptr && forced[0] != '\0') {
        int wanted = -1;
        for (int l = 0; l < kKernelLevels; ++l)
            if (std::strcmp(forced, kLevelNames[l]) == 0) wanted = l;
        if (wanted < 0) {
            std::string names;
            for (int l = 0; l < kKernelLevels; ++l) names += std::string(l ? ", " : "") + kLevelNames[l];
            throw std::invalid_argument("KESTREL_KERNEL_LEVEL='" + std::string(forced) +
                                        "' names no kernel level; use one of: " + names);
        }
        // A level above the processor's falls back to the best it runs; levels in between are supported
        // whenever a higher one is (each level's instructions are a subset of the next one's).
        if (wanted < best) best = wanted;
    }
    // For example, KESTREL_KERNEL_LEVEL=avx512bw (3) on a processor whose best is avx2 (2) keeps
    // 2, while =portable lowers it to 0.
    return kernelsFor((KernelLevel)best);
}

}  // namespace

const KernelSet& activeKernels() {
    // A function-local static, so chooseKernels and its environment read run once, on the first
    // call; if it throws, nothing is stored and the next call tries again.
    static const KernelSet chosen = chooseKernels();
    return chosen;
}

}  // namespace utils
