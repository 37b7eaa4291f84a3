#include <cstdio>
#include <cstdlib>

#include "engine/engine.hpp"

namespace engine {

void GMPRD(const double* A, const double* B, double* P, int l, int m, int n) {
    // Every P(i, j) sums its products in order of k; running over i innermost
    // lets the rows go through vector registers side by side.
    for (int j = 0; j < n; ++j) {
        double* p = P + static_cast<std::size_t>(j) * l;
        for (int i = 0; i < l; ++i) p[i] = 0.0;
        for (int k = 0; k < m; ++k) {
            const double b = B[static_cast<std::size_t>(j) * m + k];
            const double* a = A + static_cast<std::size_t>(k) * l;
            for (int i = 0; i < l; ++i) p[i] = a[i] * b + p[i];
        }
    }
}

void GMADD(const double* A, const double* B, double* S, int m, int n) {
    const int count = m * n;
    for (int e = 0; e < count; ++e) S[e] = A[e] + B[e];
}

void GMTRA(const double* A, double* B, int m, int n) {
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            B[static_cast<std::size_t>(i) * n + j] = A[static_cast<std::size_t>(j) * m + i];
        }
    }
}

namespace {
[[noreturn]] void stop_with(const char* text) {
    std::printf(" %s\n", text);
    std::fflush(stdout);
    std::exit(1);
}
}  // namespace

void GMSMOUT(const double* A, double* B, int ma, int na, int mb, int nb, int i0, int j0) {
    if (i0 + mb - 1 > ma) stop_with("error in gmsmout: row real*8s illegal");
    if (j0 + nb - 1 > na) stop_with("error in gmsmout: column real*8s illegal");
    std::size_t from = static_cast<std::size_t>(j0 - 1) * ma + (i0 - 1);
    std::size_t to = 0;
    for (int q = 0; q < nb; ++q) {
        for (int p = 0; p < mb; ++p) B[to++] = A[from++];
        from += ma - mb;
    }
}

}  // namespace engine
