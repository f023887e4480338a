// Whether this processor runs a given build of the audio programs.
#ifndef TOOLBELT_AUDIO_BUILDS_CHECK_H
#define TOOLBELT_AUDIO_BUILDS_CHECK_H

#include <string>

namespace tb {

// Why a case of a build this processor cannot run is skipped.
inline constexpr const char *no_vector_instructions = "this processor has no 256-bit vector instructions";

// "baseline" runs everywhere. "x86-64-v3" is made only for x86-64 targets (its
// cases exist nowhere else) and needs that level's instructions: AVX, AVX2,
// BMI1, BMI2, F16C, FMA, LZCNT and MOVBE. GCC knows the level by name; other
// compilers are asked for its instructions one by one.
inline bool processor_runs_build(const std::string &build)
{
    if (build == "baseline")
        return true;
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    return build == "x86-64-v3" && __builtin_cpu_supports("x86-64-v3");
#elif defined(__x86_64__)
    return build == "x86-64-v3" && __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") &&
           __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("f16c") &&
           __builtin_cpu_supports("fma") && __builtin_cpu_supports("lzcnt") && __builtin_cpu_supports("movbe");
#else
    return false;
#endif
}

} // namespace tb

#endif
