// The estimate's memory as numbers and as a file, and what a memory may hold.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "estimator/estimator.hpp"
#include "files/fatal_error.hpp"
#include "files/reader.hpp"
#include "files/warm_start.hpp"

extern "C" {
// LAPACK's symmetric eigenvalues; Fortran 77: arguments by reference,
// CHARACTER lengths appended.
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
            double* work, const int* lwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
}

namespace estimator {

using input::shown;

namespace {

constexpr int kSeg = model::kSegments;
constexpr double kAbsoluteZero = -273.15;  // degC
// Where each part of a prior's numbers starts.
constexpr std::size_t kTempsAt = 2, kBiasAt = kTempsAt + 2 * engine::kTemps,
                      kFactorAt = kBiasAt + model::kInputs, kArrivalAt = kFactorAt + 1,
                      kDataAt = kArrivalAt + kSlow * kSlow;
// Rounding in the information's sums: asymmetry and negative eigenvalues
// below this share of the largest entry or eigenvalue are not faults.
constexpr double kInformationRounding = 1e-8;

// The eigenvalues of a symmetric 4 x 4 matrix (row by row), ascending;
// false when LAPACK could not find them.
bool eigenvalues(const Information& H, std::array<double, kSlow>& w) {
    // dsyev_ overwrites its matrix, so it works on a copy. Fortran stores by column, so "U" here
    // reads the entries on and below the diagonal of the row-by-row matrix. The other half is
    // never looked at, which is why symmetry has to be checked separately.
    Information a = H;
    const int n = kSlow;
    int info = 0;
    std::array<double, 8 * kSlow> work{};
    const int lwork = static_cast<int>(work.size());
    dsyev_("N", "U", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
    return info == 0;
}

// What is wrong with an information matrix; empty when nothing is.
std::string information_fault(const Information& H, const char* which) {
    // Expects finite entries, which prior_fault has made sure of. The tolerance scales with the
    // largest entry: for a largest of 1e6, mirrored entries may differ by 0.01. A matrix of zeros,
    // meaning nothing was estimated, has a tolerance of 0 and still passes, since its entries are
    // equal and its eigenvalues are 0.
    double largest = 0.0;
    for (double h : H) largest = std::max(largest, std::fabs(h));
    for (int i = 0; i < kSlow; ++i) {
        for (int j = 0; j < i; ++j) {
            const double a = H[i * kSlow + j], b = H[j * kSlow + i];
            if (std::fabs(a - b) > kInformationRounding * largest) {
                return std::string("the ") + which + " information is not symmetric: " + shown(a) +
                       " in row " + std::to_string(i + 1) + ", column " + std::to_string(j + 1) +
                       " against " + shown(b) + " in row " + std::to_string(j + 1) + ", column " +
                       std::to_string(i + 1);
            }
        }
    }
    std::array<double, kSlow> w{};
    if (!eigenvalues(H, w)) {
        return std::string("the ") + which + " information has no eigenvalues LAPACK can find";
    }
    // The eigenvalues ascend, so the largest in magnitude is at one end or the other. With a
    // largest of 100, a lowest of -1e-7 passes as rounding, while -1e-5 is below the limit of
    // -1e-6 and is a fault.
    const double most = std::max(std::fabs(w.front()), std::fabs(w.back()));
    if (w.front() < -kInformationRounding * most) {
        return std::string("the ") + which +
               " information is not positive semi-definite: an eigenvalue of " + shown(w.front());
    }
    return "";
}

}  // namespace

// Works on the flat layout of prior_values: the two times at 0 and 1, temperatures from 2, biases
// from 66, the factor at 69, the arrival matrix from 70 and the data matrix from 86, 102 numbers
// in all. Finiteness is tested first, so the later comparisons and LAPACK never meet a NaN or an
// infinity. The first fault found is returned and the rest are not looked for.
PriorFault prior_fault(std::span<const double, kPriorValues> v) {
    for (std::size_t i = 0; i < kPriorValues; ++i) {
        if (!std::isfinite(v[i])) return {i, "a number that is not finite (" + shown(v[i]) + ")"};
    }
    // A window whose start equals its end is accepted, as in a Prior left at its defaults.
    if (!(v[1] <= v[0])) {
        return {1, "the window's start (" + shown(v[1]) + " s) is after its end (" + shown(v[0]) +
                       " s)"};
    }
    for (std::size_t i = kTempsAt; i < kBiasAt; ++i) {
        if (v[i] < kAbsoluteZero) {
            // The number counts from 1 within its own set of 32: index 2 is temperature 1 of the
            // window's end, and index 34 is temperature 1 of its start.
            return {i, "temperature " + std::to_string((i - kTempsAt) % engine::kTemps + 1) +
                           " is below absolute zero (" + shown(v[i]) + " degC)"};
        }
    }
    static const char* const kBiasNames[model::kInputs] = {"irradiance bias", "ambient bias",
                                                           "inlet bias"};
    static const char* const kUnits[model::kInputs] = {" W/m2", " degC", " degC"};
    for (int j = 0; j < model::kInputs; ++j) {
        const double b = v[kBiasAt + j];
        if (!(std::fabs(b) <= kMostBias[j])) {
            return {kBiasAt + j, std::string("the ") + kBiasNames[j] + " (" + shown(b) + kUnits[j] +
                                     ") is beyond the fit's bounds (" + shown(kMostBias[j]) +
                                     kUnits[j] + " either way)"};
        }
    }
    const double factor = v[kFactorAt];
    if (!(factor >= kFactorLow && factor <= kFactorHigh)) {
        return {kFactorAt, "the heat-transfer factor (" + shown(factor) +
                               ") is outside the fit's bounds (" + shown(kFactorLow) + " to " +
                               shown(kFactorHigh) + ")"};
    }
    for (const auto& [at, which] : {std::pair{kArrivalAt, "arrival"}, std::pair{kDataAt, "data"}}) {
        Information H{};
        std::copy_n(v.begin() + static_cast<std::ptrdiff_t>(at), H.size(), H.begin());
        std::string what = information_fault(H, which);
        // A matrix is judged as a whole, so the index is that of its first number, even when the
        // message names another row and column.
        if (!what.empty()) return {at, std::move(what)};
    }
    return {};
}

// This order is a contract: prior_from_values reads it back, prior_fault finds its parts by fixed
// offsets, and prior_text breaks it into lines. A new field has to be added to all of them and to
// kPriorValues.
std::array<double, kPriorValues> prior_values(const Prior& p) {
    std::array<double, kPriorValues> v{};
    std::size_t at = 0;
    v[at++] = p.time;
    v[at++] = p.start_time;
    for (const engine::FieldState* x : {&p.temps, &p.start}) {
        for (double t : *x) v[at++] = t;
    }
    for (double b : p.bias) v[at++] = b;
    v[at++] = p.heat_transfer;
    for (const Information* H : {&p.arrival, &p.data}) {
        for (double h : *H) v[at++] = h;
    }
    return v;
}

// Everything is checked before the first assignment, so a throw leaves `p` as it was.
void prior_from_values(std::span<const double, kPriorValues> v, Prior& p) {
    const PriorFault fault = prior_fault(v);
    if (!fault.what.empty()) throw std::invalid_argument(fault.what);
    std::size_t at = 0;
    p.time = v[at++];
    p.start_time = v[at++];
    for (engine::FieldState* x : {&p.temps, &p.start}) {
        for (double& t : *x) t = v[at++];
    }
    for (double& b : p.bias) b = v[at++];
    p.heat_transfer = v[at++];
    for (Information* H : {&p.arrival, &p.data}) {
        for (double& h : *H) h = v[at++];
    }
}

std::string prior_text(const Prior& p) {
    // Lines of 2, 16 (four times), 4 and 4 (eight times) numbers.
    static constexpr int kLine[] = {2,     kSeg,  kSeg,  kSeg,  kSeg,  kSlow, kSlow,
                                    kSlow, kSlow, kSlow, kSlow, kSlow, kSlow, kSlow};
    // The counts in kLine add up to kPriorValues (2 + 4 x 16 + 9 x 4 = 102). They have to, because
    // the loop below takes numbers by these counts without checking against the array's end.
    const auto v = prior_values(p);
    std::string out;
    std::size_t at = 0;
    char text[32];
    for (const int count : kLine) {
        for (int i = 0; i < count; ++i) {
            // 17 significant digits bring a double back exactly, so a memory survives the trip
            // through a file unchanged. The longest such text, sign and three-digit exponent
            // included, takes 24 characters and fits the buffer.
            std::snprintf(text, sizeof text, "%.17g", v[at++]);
            out += text;
            out += i + 1 < count ? ' ' : '\n';
        }
    }
    return out;
}

void read_prior(const std::string& name, Prior& p) {
    // A memory is a small regular file: a FIFO would hold the open, a
    // device such as /dev/zero never end.
    struct stat st;
    std::string why;
    const opt::FilePtr file = opt::open_small_file(name, 0, st, why);
    if (!file) throw report::FatalError(name + ": cannot open: " + why);
    input::FreeFormatReader reader(file.get());
    // There is room for one number more than a prior holds, so that a file with too many is
    // noticed instead of being cut off silently.
    std::vector<double> v(kPriorValues + 1);
    std::vector<long> lines(kPriorValues + 1);
    int got = 0;
    const auto status = reader.read_record(v, got, lines);
    if (status == input::FreeFormatReader::Result::kBadValue) {
        throw report::FatalError(input::not_a_number(name, reader));
    }
    if (status == input::FreeFormatReader::Result::kReadError) {
        throw report::FatalError(name + ": cannot read");
    }
    // Here `got` is 103 at most, whatever the file's length, so a longer file is reported as "more
    // than 102 numbers" and a shorter one by its actual count.
    if (static_cast<std::size_t>(got) != kPriorValues) {
        throw report::FatalError(
            name + ": " + (got > static_cast<int>(kPriorValues) ? "more than " : "") +
            std::to_string(std::min<std::size_t>(got, kPriorValues)) + " numbers; expected " +
            std::to_string(kPriorValues) +
            " (times, 2 x 32 temperatures, biases and factor, 2 information matrices) as "
            "vantra-estimate --prior-out writes them");
    }
    const auto values = std::span<const double, kPriorValues>(v.data(), kPriorValues);
    const PriorFault fault = prior_fault(values);
    if (!fault.what.empty()) {
        throw report::FatalError(name + ": line " + std::to_string(lines[fault.at]) + ": " +
                                 fault.what);
    }
    prior_from_values(values, p);
}

}  // namespace estimator
