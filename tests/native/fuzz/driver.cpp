// The standalone fuzz driver: a deterministic mutation loop over every
// target, each started from a corpus that the target builds in code.
//
//   orvatensors_fuzz [--target NAME]... [--iterations N] [--seed S]
//                    [--max-size BYTES] [--crash-dir DIR] [--list]
//
// Each target runs its seeds, then N mutated inputs times its weight.
//   orvatensors_fuzz --target NAME --replay FILE
//
// The same seed and iteration count give the same inputs, so a finding is
// reproduced by rerunning the command; the input at hand is also written to
// <crash-dir>/fuzz-<target>-<iteration>.bin when a sanitizer or a broken
// property ends the run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "mutate.hpp"

// Under AddressSanitizer the input at hand is saved when a report ends the run.
#if defined(__SANITIZE_ADDRESS__)
#define ORVATENSORS_FUZZ_DEATH_CALLBACK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVATENSORS_FUZZ_DEATH_CALLBACK 1
#endif
#endif
#if defined(ORVATENSORS_FUZZ_DEATH_CALLBACK)
#include <sanitizer/common_interface_defs.h>
#endif

namespace orvatensors::fuzz {
namespace {

const fuzz_target* const all_targets[] = {
    &byte_source_target,    &container_header_target, &payload_ranges_target,
    &checksum_field_target, &payload_decode_target,   &unshuffle_target,
};

struct options {
    std::vector<std::string> targets;
    std::uint64_t iterations = 10000;
    std::uint64_t seed = 1;
    std::size_t max_size = 64u << 10;
    std::string crash_dir = ".";
    std::string replay;
};

// The input being run, for the death hook.
struct current_input {
    const fuzz_target* target = nullptr;
    const bytes* input = nullptr;
    std::uint64_t iteration = 0;
    std::string crash_dir;
} current;

void save_current_input() {
    if (current.target == nullptr || current.input == nullptr) return;
    const std::string path = current.crash_dir + "/fuzz-" + std::string(current.target->name) + "-" +
                             std::to_string(current.iteration) + ".bin";
    if (std::FILE* out = std::fopen(path.c_str(), "wb")) {
        std::fwrite(current.input->data(), 1, current.input->size(), out);
        std::fclose(out);
        std::fprintf(stderr, "input saved to %s (replay: --target %.*s --replay %s)\n", path.c_str(),
                     static_cast<int>(current.target->name.size()), current.target->name.data(), path.c_str());
    }
}

[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr, "orvatensors_fuzz: %s\n", problem);
    std::fprintf(stderr, "usage: orvatensors_fuzz [--target NAME]... [--iterations N] [--seed S] [--max-size BYTES]\n"
                         "                        [--crash-dir DIR] [--replay FILE] [--list]\n");
    std::exit(2);
}

std::uint64_t number(const char* text) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (end == text || *end != '\0') usage("expected a number");
    return value;
}

options parse_options(int argc, char** argv) {
    options opts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage("missing value");
            return argv[++i];
        };
        if (arg == "--target") opts.targets.emplace_back(value());
        else if (arg == "--iterations") opts.iterations = number(value());
        else if (arg == "--seed") opts.seed = number(value());
        else if (arg == "--max-size") opts.max_size = number(value());
        else if (arg == "--crash-dir") opts.crash_dir = value();
        else if (arg == "--replay") opts.replay = value();
        else if (arg == "--list") {
            for (const fuzz_target* t : all_targets)
                std::printf("%.*s\n", static_cast<int>(t->name.size()), t->name.data());
            std::exit(0);
        } else usage(("unknown argument " + arg).c_str());
    }
    return opts;
}

const fuzz_target* find_target(const std::string& name) {
    for (const fuzz_target* t : all_targets)
        if (t->name == name) return t;
    usage(("unknown target " + name).c_str());
}

// Runs one input; any exception that escapes a target is a finding.
outcome run_one(const fuzz_target& target, const bytes& input, std::uint64_t iteration) {
    current.target = &target;
    current.input = &input;
    current.iteration = iteration;
    try {
        return target.run(input);
    } catch (const std::exception& e) {
        finding(std::string("exception escaped the target: ") + e.what());
    }
}

// Replacement of corpus entries past the seeds once the corpus is full.
constexpr std::size_t corpus_limit = 1024;

void fuzz(const fuzz_target& target, const options& opts) {
    std::vector<bytes> corpus = target.seeds();
    if (corpus.empty()) corpus.emplace_back();
    const std::size_t seed_count = corpus.size();
    rng random(opts.seed ^ name_hash(target.name));
    std::uint64_t accepted = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < seed_count; ++i) {
        if (run_one(target, corpus[i], 0) == outcome::accepted) ++accepted;
    }
    const std::uint64_t iterations = opts.iterations * target.weight;
    for (std::uint64_t iteration = 1; iteration <= iterations; ++iteration) {
        bytes input = mutate(corpus[random.below(corpus.size())], corpus, random, opts.max_size);
        if (run_one(target, input, iteration) != outcome::accepted) continue;
        ++accepted;
        // Accepted variants are well-formed inputs the seeds did not hold:
        // later mutations start from them too.
        if (corpus.size() < corpus_limit) corpus.push_back(std::move(input));
        else corpus[seed_count + random.below(corpus_limit - seed_count)] = std::move(input);
    }
    current = {};
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-18.*s %8llu inputs  %8llu accepted  corpus %4zu  %6.1f s\n", static_cast<int>(target.name.size()),
                target.name.data(), static_cast<unsigned long long>(iterations) + seed_count,
                static_cast<unsigned long long>(accepted), corpus.size(), seconds);
    std::fflush(stdout);
}

void replay(const fuzz_target& target, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) usage(("cannot read " + path).c_str());
    const bytes input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const outcome result = run_one(target, input, 0);
    std::printf("%s: %s\n", path.c_str(), result == outcome::accepted ? "accepted" : "refused");
}

}  // namespace
}  // namespace orvatensors::fuzz

int main(int argc, char** argv) {
    using namespace orvatensors::fuzz;
    const options opts = parse_options(argc, argv);
    current.crash_dir = opts.crash_dir;
    set_finding_hook(save_current_input);
#if defined(ORVATENSORS_FUZZ_DEATH_CALLBACK)
    __sanitizer_set_death_callback(save_current_input);
#endif
    std::vector<const fuzz_target*> chosen;
    chosen.reserve(opts.targets.size());
    for (const std::string& name : opts.targets) chosen.push_back(find_target(name));
    if (chosen.empty()) chosen.assign(std::begin(all_targets), std::end(all_targets));
    if (!opts.replay.empty()) {
        if (chosen.size() != 1) usage("--replay needs exactly one --target");
        replay(*chosen.front(), opts.replay);
        return 0;
    }
    for (const fuzz_target* target : chosen) fuzz(*target, opts);
    return 0;
}
