// stelvic_benchmark: a small native CPU benchmark engine.
//
// Times the 24 Livermore loop kernels in two builds of the same source (no
// optimisation, full optimisation) on one thread, one thread per hardware
// thread, four threads and, when asked, every hardware thread on long loop
// spans. Kernels run with the interpreter lock released; the calling thread
// takes it back only to report progress through the caller's callback.
#include <pybind11/pybind11.h>

#include "lfk.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef STELVIC_PLAIN_FLAGS
// Fallback text when the build defines no flag string; it shows up in compiler_info and in the
// report headers.
#define STELVIC_PLAIN_FLAGS "unknown"
#endif
#ifndef STELVIC_TUNED_FLAGS
#define STELVIC_TUNED_FLAGS "unknown"
#endif

namespace py = pybind11;
using namespace lfk;

namespace {

constexpr const char *kLibrary = "Quorvane lib";
constexpr const char *kVersion = "1.0";
// Environment variable read by workload_seconds; its value is the time budget, in seconds, that
// each kernel gets on each thread.
constexpr const char *kSecondsVariable = "STELVIC_BENCHMARK_SECONDS";
constexpr double kDefaultSeconds = 0.4;   // about a minute for a whole run
// Upper bound enforced in workload_seconds; the error message there spells out 3600 as well, so
// the two must be kept in step.
constexpr double kMaxSeconds = 3600.0;
// Repetitions each kernel runs before its checksum is taken, both in Run::check and in
// compute_checks, so both paths fold the same amount of work into their check values.
constexpr long kCheckReps = 3;
// Relative tolerance: verify_checks scales it by max(1, |a|, |b|), so values below 1 in size are
// compared absolutely.
constexpr double kCheckTolerance = 1e-9;
// How often Run::wait sends a progress report while a crew is still timing a kernel.
constexpr auto kReportInterval = std::chrono::milliseconds(50);

// Indexed by kernel number minus one; used in check failures, both reports and the module's
// kernel_names tuple.
const char *const kKernelNames[kKernels] = {
    "Hydro fragment",
    "ICCG excerpt",
    "Inner product",
    "Banded linear equations",
    "Tri-diagonal elimination, below diagonal",
    "General linear recurrence equations",
    "Equation of state fragment",
    "ADI integration",
    "Integrate predictors",
    "Difference predictors",
    "First sum",
    "First difference",
    "2-D PIC (Particle In Cell)",
    "1-D PIC (Particle In Cell)",
    "Casual Fortran, development version",
    "Monte Carlo search loop",
    "Implicit, conditional computation",
    "2-D explicit hydrodynamics fragment",
    "General linear recurrence equations",
    "Discrete ordinates transport, conditional recurrence",
    "Matrix*matrix product",
    "Planckian distribution",
    "2-D implicit hydrodynamics fragment",
    "Find location of first minimum in array",
};

// Loop lengths per kernel: the standard spans for the core kinds, the long
// spans for the workstation test.
using Spans = std::array<long, kKernels>;
// Spans for the check run and for the single, multi and quad core kinds; entry k gives the n of
// kernel k+1.
const Spans kStandardSpans = {101, 101, 101, 101, 101, 32, 101, 100, 101, 101, 101, 100,
                              32,  101, 101, 40,  101, 100, 101, 100, 50, 101, 100, 101};
// Used only for the workstation kind, which execute() runs only when the caller asks for it.
const Spans kLongSpans = {1001, 101, 1001, 1001, 1001, 64, 995, 100, 101, 101, 1001, 1000,
                          64,   1001, 101, 75,  101,  100, 101, 1000, 101, 101, 100, 1001};

// Pass indexes kSets, kPassKeys and kPassLabels; kPasses is their length.
enum Pass { kPlain, kTuned, kPasses };
const char *const kPassKeys[kPasses] = {"non_optimized", "optimized"};
const char *const kPassLabels[kPasses] = {"Non-optimized", "Optimized"};
// kSets[p][k] is kernel k+1 as compiled for pass p; the same Workspace layout serves both builds.
const lfk::Kernel *const kSets[kPasses] = {lfk_plain::kernels, lfk_tuned::kernels};

// The order matters: the ratio row divides by the kSingle score, and kWorkstation is the kind that
// can be skipped.
enum Kind { kSingle, kMulti, kQuad, kWorkstation, kKinds };
const char *const kKindKeys[kKinds] = {"single_core", "multi_core", "quad_core", "workstation"};
const char *const kKindLabels[kKinds] = {"single core", "multi core", "quad core", "workstation"};

// hardware_concurrency returns 0 when the count is unknown; falling back to 1 keeps every crew at
// one thread or more.
unsigned hardware_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

// ---------------------------------------------------------------------------
// Kernel data

// Deterministic values, so both passes and every thread start alike.
class Filler {
  public:
    // Each Workspace block seeds its own Filler with its kernel number, so the values a kernel
    // gets do not depend on the other kernels' blocks.
    explicit Filler(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    // Three shift-and-xor steps advance the state; the top 53 bits times 2^-53 give a fraction in
    // [0, 1), which is mapped onto [lo, hi). For example, lo 0.5, hi 1.5 and fraction 0.25 give
    // 0.75.
    double next(double lo, double hi) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return lo + (hi - lo) * static_cast<double>(state_ >> 11) * 0x1.0p-53;
    }
    void fill(double *p, long count, double lo, double hi) {
        for (long i = 0; i < count; ++i) p[i] = next(lo, hi);
    }

  private:
    std::uint64_t state_;
};

// Owns every array of one kernel data set. Data holds raw pointers into blocks_ and int_blocks_,
// so copying is deleted: a copy's Data would still point into the original's storage.
class Workspace {
  public:
    explicit Workspace(const Spans &spans);
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;
    // Its pointer fields are valid only while this Workspace lives; Crew workers and Run::check
    // each own their own Workspace, so threads never share one.
    Data data{};

    double checksum(int kernel) const;

  private:
    // Allocates count plus 8 zeroed doubles; the slack past count stays zero unless a kernel
    // writes it.
    double *reals(long count) {
        blocks_.emplace_back(static_cast<size_t>(count + 8), 0.0);
        return blocks_.back().data();
    }
    long *ints(long count) {
        int_blocks_.emplace_back(static_cast<size_t>(count + 8), 0);
        return int_blocks_.back().data();
    }
    // Only the first count entries are filled; the 8-entry slack keeps its zeros.
    double *random(Filler &f, long count, double lo, double hi) {
        double *p = reals(count);
        f.fill(p, count, lo, hi);
        return p;
    }
    std::vector<std::vector<double>> blocks_;
    std::vector<std::vector<long>> int_blocks_;
};

// Each kernel's block is set up in its own scope with its own seed, and sizes come from the spans.
// Arrays made with reals start at zero and hold outputs, while random arrays are inputs. checksum
// reads back sizes that must match the ones allocated here.
Workspace::Workspace(const Spans &s) {
    // Reserves room up front for the many blocks this constructor adds.
    blocks_.reserve(160);
    int_blocks_.reserve(8);
    {
        K1 &a = data.k1;
        Filler f(1);
        a.n = s[0];
        a.x = reals(a.n);
        a.y = random(f, a.n, 0, 1);
        a.z = random(f, a.n + 12, 0, 1);
        a.q = 0.5, a.r = 0.3, a.t = 0.2;
    }
    {
        K2 &a = data.k2;
        Filler f(2);
        a.n = s[1];
        a.x = random(f, 2 * a.n + 4, 0, 1);
        a.v = random(f, 2 * a.n + 4, 0, 0.01);
    }
    {
        K3 &a = data.k3;
        Filler f(3);
        a.n = s[2];
        a.x = random(f, a.n, 0, 1);
        a.z = random(f, a.n, 0, 1);
        a.sum = 0;
    }
    {
        K4 &a = data.k4;
        Filler f(4);
        a.n = s[3];
        // checksum case 4 sums the same length, so both expressions must change together. With n
        // 101 the length is kBand + 20 + 16.
        a.x = random(f, kBand + a.n / 5 + 16, 0, 1);
        a.y = random(f, a.n, 0, 0.5);
    }
    {
        K5 &a = data.k5;
        Filler f(5);
        a.n = s[4];
        a.x = random(f, a.n, 0, 1);
        a.y = random(f, a.n, 0, 1);
        a.z = random(f, a.n, 0, 0.9);
    }
    {
        K6 &a = data.k6;
        Filler f(6);
        a.n = s[5];
        a.w = random(f, a.n, 0, 1);
        // An n by n block with entries below 1/n, so each row of n entries sums to less than 1.
        // For n 32 each entry is below 0.03125.
        a.b = random(f, a.n * a.n, 0, 1.0 / static_cast<double>(a.n));
    }
    {
        K7 &a = data.k7;
        Filler f(7);
        a.n = s[6];
        a.x = reals(a.n);
        a.y = random(f, a.n, 0, 1);
        a.z = random(f, a.n, 0, 1);
        a.u = random(f, a.n + 7, 0, 1);
        a.q = 0.5, a.r = 0.3, a.t = 0.2;
    }
    {
        K8 &a = data.k8;
        Filler f(8);
        a.n = s[7];
        // Two planes of (n+1)*5 values each. checksum case 8 sums only the second plane of u1, u2
        // and u3, starting at offset (n+1)*5; with n 100 that is 505 of 1010 entries.
        const long size = 2 * (a.n + 1) * 5;
        a.u1 = random(f, size, 0, 1);
        a.u2 = random(f, size, 0, 1);
        a.u3 = random(f, size, 0, 1);
        a.du1 = reals(a.n + 1);
        a.du2 = reals(a.n + 1);
        a.du3 = reals(a.n + 1);
        a.a11 = 0.11, a.a12 = 0.12, a.a13 = 0.13;
        a.a21 = 0.21, a.a22 = 0.22, a.a23 = 0.23;
        a.a31 = 0.31, a.a32 = 0.32, a.a33 = 0.33;
        a.sig = 0.1;
    }
    {
        K9 &a = data.k9;
        Filler f(9);
        a.n = s[8];
        // n rows of kPredCols values, laid out row by row; checksum sums all n * kPredCols.
        a.px = random(f, a.n * kPredCols, 0, 1);
        a.dm22 = 0.22, a.dm23 = 0.23, a.dm24 = 0.24, a.dm25 = 0.25;
        a.dm26 = 0.26, a.dm27 = 0.27, a.dm28 = 0.28, a.c0 = 0.3;
    }
    {
        K10 &a = data.k10;
        Filler f(10);
        a.n = s[9];
        a.px = random(f, a.n * kPredCols, 0, 1);
        a.cx = random(f, a.n * kPredCols, 0, 1);
    }
    {
        K11 &a = data.k11;
        Filler f(11);
        a.n = s[10];
        a.x = reals(a.n);
        a.y = random(f, a.n, 0, 1);
    }
    {
        K12 &a = data.k12;
        Filler f(12);
        a.n = s[11];
        a.x = reals(a.n);
        a.y = random(f, a.n + 1, 0, 1);
    }
    {
        K13 &a = data.k13;
        Filler f(13);
        a.n = s[12];
        // p starts at zero and p0 holds four values per particle: two coordinates in [0, kPicGrid)
        // and two fractions in [0, 1).
        a.p = reals(a.n * 4);
        a.p0 = reals(a.n * 4);
        for (long ip = 0; ip < a.n; ++ip) {
            a.p0[ip * 4 + 0] = f.next(0, kPicGrid);
            a.p0[ip * 4 + 1] = f.next(0, kPicGrid);
            a.p0[ip * 4 + 2] = f.next(0, 1);
            a.p0[ip * 4 + 3] = f.next(0, 1);
        }
        a.b = random(f, kPicGrid * kPicGrid, 0, 1);
        a.c = random(f, kPicGrid * kPicGrid, 0, 1);
        a.h = reals(kPicGrid * kPicGrid);
        // y, z, e and f have a fixed length of 96, whatever the span.
        a.y = random(f, 96, 0, 1);
        a.z = random(f, 96, 0, 1);
        a.e = ints(96);
        a.f = ints(96);
        // Offsets keep the cell index in 0..63 for every entry the loop can reach.
        for (long m = 0; m < 96; ++m) {
            a.e[m] = (m == 31) ? 1 : (m % 2);
            a.f[m] = (m == 31) ? 1 : ((m + 1) % 2);
        }
    }
    {
        K14 &a = data.k14;
        Filler f(14);
        a.n = s[13];
        a.vx = reals(a.n);
        a.xx = reals(a.n);
        a.xi = reals(a.n);
        a.ex1 = reals(a.n);
        a.dex1 = reals(a.n);
        a.rx = reals(a.n);
        // grd values lie in [1, kPicCells).
        a.grd = random(f, a.n, 1, kPicCells);
        a.ex = random(f, kPicCells, 0, 1);
        a.dex = random(f, kPicCells, 0, 1e-4);
        // rh has kPicCells + 2 entries, and checksum case 14 sums all of them.
        a.rh = reals(kPicCells + 2);
        a.ix = ints(a.n);
        a.ir = ints(a.n);
        a.flx = 0.001;
    }
    {
        K15 &a = data.k15;
        Filler f(15);
        a.n = s[14];
        a.vh = random(f, 7 * a.n, 0, 1);
        a.vf = random(f, 7 * a.n, 0.5, 1.5);
        a.vg = random(f, 7 * a.n, 0, 1);
        a.vs = reals(7 * a.n);
        a.vy = reals(7 * a.n);
        a.ar = 0.053, a.br = 0.073;
    }
    {
        K16 &a = data.k16;
        Filler f(16);
        a.n = s[15];
        // zone[0] stays 0 and zone[1] holds kZones. From index 2 on, odd indices get an index
        // value and even indices get a direction flag.
        const long size = 2 * a.n * kZones + 2;
        a.zone = ints(size);
        a.zone[1] = kZones;
        for (long i = 2; i < size; ++i) {
            if (i % 2) {  // a plan or d index; never n itself
                // The draw gives 1..n+4, and values at n or above move up by one so that n is
                // skipped. With n 40, a draw of 39.7 gives j5 40, which is stored as 41, so the
                // results lie in 1..39 or 41..45.
                long j5 = 1 + static_cast<long>(f.next(0, static_cast<double>(a.n + 4)));
                a.zone[i] = j5 >= a.n ? j5 + 1 : j5;
            } else {      // direction flag
                // About 3 in 100 flags are 1 and the rest are -1.
                a.zone[i] = f.next(0, 1) < 0.03 ? 1 : -1;
            }
        }
        a.plan = random(f, a.n + 1, 0, 1);
        a.d = random(f, a.n + 10, 0, 1);
        a.r = 3.5, a.s = 2.5, a.t = 1.5;
        // The two counters start at zero; checksum case 16 folds them into one number.
        a.k2 = a.k3 = 0;
    }
    {
        K17 &a = data.k17;
        Filler f(17);
        a.n = s[16];
        a.vlr = random(f, a.n, 0.1, 0.9);
        a.vlin = random(f, a.n, 0.1, 0.9);
        a.vsp = random(f, a.n, 0.1, 0.9);
        a.vstp = random(f, a.n, 0.1, 0.9);
        a.vxne = random(f, a.n, 0, 1);
        a.vxnd = reals(a.n);
        a.ve3 = reals(a.n);
    }
    {
        K18 &a = data.k18;
        Filler f(18);
        a.n = s[17];
        // Seven rows of n+1 cells; with n 100 that is 707 values per array, and checksum case 18
        // sums four of them over all cells.
        const long cells = 7 * (a.n + 1);
        a.za = random(f, cells, 0, 1);
        a.zb = random(f, cells, 0, 1);
        a.zp = random(f, cells, 0, 1);
        a.zq = random(f, cells, 0, 1);
        // zm lies in [1, 2), so it is never below 1.
        a.zm = random(f, cells, 1, 2);
        a.zr0 = random(f, cells, 0, 1);
        a.zz0 = random(f, cells, 0, 1);
        a.zu0 = random(f, cells, 0, 0.1);
        a.zv0 = random(f, cells, 0, 0.1);
        a.zr = reals(cells);
        a.zz = reals(cells);
        a.zu = reals(cells);
        a.zv = reals(cells);
        a.s = 0.0041, a.t = 0.0037;
    }
    {
        K19 &a = data.k19;
        Filler f(19);
        a.n = s[18];
        a.b5 = random(f, a.n, 0, 1);
        a.sa = random(f, a.n, 0, 1);
        a.sb = random(f, a.n, 0.1, 0.9);
        a.stb5 = 0.5;
    }
    {
        K20 &a = data.k20;
        Filler f(20);
        a.n = s[19];
        a.x = reals(a.n);
        // xx has n+1 entries, and checksum case 20 sums all n+1 of them.
        a.xx = random(f, a.n + 1, 0.5, 1.5);
        a.y = random(f, a.n, 1, 2);
        a.z = random(f, a.n, 0, 1);
        a.u = random(f, a.n, 0, 1);
        a.v = random(f, a.n, 0, 1);
        a.w = random(f, a.n, 0.1, 0.5);
        a.g = random(f, a.n, 0, 1);
        a.vx = random(f, a.n, 1, 2);
        a.s = 0.05, a.t = 0.9, a.dk = 1.0, a.dw = 0.2;
    }
    {
        K21 &a = data.k21;
        Filler f(21);
        a.n = s[20];
        a.px = reals(a.n * kPredCols);
        // vy has a fixed 25 rows of kPredCols, independent of n.
        a.vy = random(f, 25 * kPredCols, 0, 1);
        a.cx = random(f, a.n * kPredCols, 0, 1);
    }
    {
        K22 &a = data.k22;
        Filler f(22);
        a.n = s[21];
        a.v = random(f, a.n, 0.5, 1.5);
        a.u = random(f, a.n, 0.1, 10);
        a.x = random(f, a.n, 0, 1);
        a.y = reals(a.n);
        a.w = reals(a.n);
        a.expmax = 20.0;
    }
    {
        K23 &a = data.k23;
        Filler f(23);
        a.n = s[22];
        const long cells = 7 * (a.n + 1);
        a.za = random(f, cells, 0, 1);
        a.zr = random(f, cells, 0, 0.24);
        a.zb = random(f, cells, 0, 0.24);
        a.zu = random(f, cells, 0, 0.24);
        a.zv = random(f, cells, 0, 0.24);
        a.zz = random(f, cells, 0, 0.1);
    }
    {
        K24 &a = data.k24;
        Filler f(24);
        a.n = s[23];
        a.x = random(f, a.n, 0, 1);
        // m and msum start at zero; checksum case 24 returns their sum.
        a.m = a.msum = 0;
    }
}

// Weighted sum: a value moved to another index changes it too.
double wsum(const double *p, long count) {
    // The weights cycle through 1, 1.125, ..., 1.75 as i%7 goes from 0 to 6; for example i 3 has
    // weight 1.375. Two values swapped between indices with different weights therefore change the
    // sum.
    double s = 0;
    for (long i = 0; i < count; ++i) s += p[i] * (1.0 + static_cast<double>(i % 7) / 8.0);
    return s;
}

// The values a kernel computed, folded into one number.
double Workspace::checksum(int kernel) const {
    const Data &d = data;
    // kernel is zero-based; switching on kernel + 1 lets the cases follow the kernel numbering.
    // Any index outside 0..23 gives 0.
    switch (kernel + 1) {
    case 1: return wsum(d.k1.x, d.k1.n);
    case 2: return wsum(d.k2.x, 2 * d.k2.n + 4);
    case 3: return d.k3.sum;
    case 4: return wsum(d.k4.x, kBand + d.k4.n / 5 + 16);
    case 5: return wsum(d.k5.x, d.k5.n);
    case 6: return wsum(d.k6.w, d.k6.n);
    case 7: return wsum(d.k7.x, d.k7.n);
    case 8: {
        const long half = (d.k8.n + 1) * 5;
        return wsum(d.k8.u1 + half, half) + wsum(d.k8.u2 + half, half) +
               wsum(d.k8.u3 + half, half) + wsum(d.k8.du1, d.k8.n + 1);
    }
    case 9: return wsum(d.k9.px, d.k9.n * kPredCols);
    case 10: return wsum(d.k10.px, d.k10.n * kPredCols);
    case 11: return wsum(d.k11.x, d.k11.n);
    case 12: return wsum(d.k12.x, d.k12.n);
    case 13: return wsum(d.k13.h, kPicGrid * kPicGrid) + wsum(d.k13.p, d.k13.n * 4);
    case 14:
        return wsum(d.k14.rh, kPicCells + 2) + wsum(d.k14.xx, d.k14.n) + wsum(d.k14.vx, d.k14.n);
    case 15: return wsum(d.k15.vy, 7 * d.k15.n) + wsum(d.k15.vs, 7 * d.k15.n);
    // k2 plus k3 scaled by 1/1000, so a change in either counter changes the result.
    case 16: return static_cast<double>(d.k16.k2) + 1e-3 * static_cast<double>(d.k16.k3);
    case 17: return wsum(d.k17.vxne, d.k17.n) + wsum(d.k17.ve3, d.k17.n) + wsum(d.k17.vxnd, d.k17.n);
    case 18: {
        const long cells = 7 * (d.k18.n + 1);
        return wsum(d.k18.zr, cells) + wsum(d.k18.zz, cells) + wsum(d.k18.za, cells) +
               wsum(d.k18.zb, cells);
    }
    // Adds the scalar stb5 the kernel leaves behind to the weighted sum of b5.
    case 19: return wsum(d.k19.b5, d.k19.n) + d.k19.stb5;
    case 20: return wsum(d.k20.x, d.k20.n) + wsum(d.k20.xx, d.k20.n + 1);
    case 21: return wsum(d.k21.px, d.k21.n * kPredCols);
    case 22: return wsum(d.k22.w, d.k22.n);
    case 23: return wsum(d.k23.za, 7 * (d.k23.n + 1));
    case 24: return static_cast<double>(d.k24.msum) + static_cast<double>(d.k24.m);
    }
    return 0;
}

using Checks = std::array<double, kKernels>;

// Both builds must have done the same arithmetic.
void verify_checks(const Checks &plain, const Checks &tuned) {
    for (int k = 0; k < kKernels; ++k) {
        const double a = plain[k], b = tuned[k];
        // For a 1000 and b 1000.0000005 the scale is 1000, the allowance is 1e-6 and the
        // difference of 5e-7 passes. A NaN or an infinity in either value fails, even when both
        // values are equal.
        const double scale = std::max({1.0, std::fabs(a), std::fabs(b)});
        if (std::isfinite(a) && std::isfinite(b) && std::fabs(a - b) <= kCheckTolerance * scale)
            continue;
        char msg[256];
        // %.17g prints enough digits to tell any two distinct doubles apart. Only the first
        // disagreeing kernel is reported.
        std::snprintf(msg, sizeof msg,
                      "kernel %d (%s) failed its check: the non-optimized build computed %.17g, "
                      "the optimized build %.17g",
                      k + 1, kKernelNames[k], a, b);
        throw std::runtime_error(msg);
    }
}

// Runs the same sequence as Run::check: one fresh standard-span Workspace per pass, kernels 1 to
// 24 in order with kCheckReps each, so its values match the ones a run compares.
std::array<Checks, kPasses> compute_checks() {
    std::array<Checks, kPasses> out{};
    for (int p = 0; p < kPasses; ++p) {
        Workspace ws(kStandardSpans);
        for (int k = 0; k < kKernels; ++k) {
            kSets[p][k](ws.data, kCheckReps);
            out[p][k] = ws.checksum(k);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Timing

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    // Elapsed wall time on the steady clock, which system clock changes do not affect.
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// MFLOPS of one kernel over about `budget` seconds (at least one repetition).
double time_kernel(lfk::Kernel kernel, Data &d, double budget, const std::atomic<bool> &stop) {
    // The repetition count starts at 1 and doubles after each call while less than an eighth of
    // the budget has passed; after that it stays fixed. The clock is read once per call, so for a
    // fast kernel most of the time goes into the kernel. The last call can overrun the budget, but
    // the rate divides by the real elapsed time. There is always at least one call. The result is
    // the sum of what the kernel returns, divided by the seconds and by one million; an elapsed
    // time of 0 gives 0.
    long chunk = 1;
    double flops = 0, elapsed = 0;
    const auto t0 = Clock::now();
    for (;;) {
        flops += kernel(d, chunk);
        elapsed = seconds_since(t0);
        if (elapsed >= budget || stop.load(std::memory_order_relaxed)) break;
        if (elapsed < budget / 8) chunk *= 2;
    }
    return elapsed > 0 ? flops / elapsed / 1e6 : 0.0;
}

// Worker threads, each with its own data, that time one kernel together.
class Crew {
  public:
    // pending_ starts at count so the first wait covers the Workspace builds. spans_ is a
    // reference, so the Spans passed in must outlive the crew; the globals kStandardSpans and
    // kLongSpans do.
    Crew(int count, const Spans &spans) : spans_(spans), results_(count, 0.0), pending_(count) {
        try {
            for (int i = 0; i < count; ++i) threads_.emplace_back(&Crew::work, this, i);
        } catch (...) {
            // If starting a thread throws, the threads already started are stopped and joined
            // before the exception leaves, so no std::thread is destroyed while it is still
            // joinable.
            shut_down();
            throw;
        }
    }
    Crew(const Crew &) = delete;
    Crew &operator=(const Crew &) = delete;
    ~Crew() { shut_down(); }

    // Call only after wait_for has returned true; resetting pending_ while workers are still busy
    // would miscount who has finished.
    void start(lfk::Kernel kernel, double budget) {
        std::lock_guard<std::mutex> lock(mu_);
        kernel_ = kernel;
        budget_ = budget;
        pending_ = static_cast<int>(threads_.size());
        ++generation_;
        work_cv_.notify_all();
    }

    // True once every worker has finished its current task.
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        // On timeout it returns false. failure_ is never cleared, so once a worker fails, every
        // later successful wait rethrows that first error.
        if (!done_cv_.wait_for(lock, timeout, [&] { return pending_ == 0; })) return false;
        if (failure_) std::rethrow_exception(failure_);
        return true;
    }

    // The per-thread rates are added, so a multi-threaded figure is the crew's combined
    // throughput.
    double total() {
        std::lock_guard<std::mutex> lock(mu_);
        double sum = 0;
        for (double r : results_) sum += r;
        return sum;
    }

  private:
    void shut_down() {
        // stop_ is set first so a worker inside time_kernel breaks out after its current call;
        // quit_ is set under mu_ so a worker that is waiting sees it when it wakes.
        stop_.store(true);
        {
            std::lock_guard<std::mutex> lock(mu_);
            quit_ = true;
            work_cv_.notify_all();
        }
        for (auto &t : threads_)
            if (t.joinable()) t.join();
    }

    void finish(std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(mu_);
        // Only the first error is kept. The worker that brings pending_ to zero wakes the waiter.
        if (error && !failure_) failure_ = error;
        if (--pending_ == 0) done_cv_.notify_all();
    }

    void work(int index) {
        // If the Workspace cannot be built, ws stays null: the error goes out with the first
        // finish, and later tasks report 0 without running anything.
        std::unique_ptr<Workspace> ws;
        std::exception_ptr error;
        try {
            ws = std::make_unique<Workspace>(spans_);
        } catch (...) {
            error = std::current_exception();
        }
        finish(error);
        // generation_ also starts at 0, so a worker waits here until the first start.
        long seen = 0;
        for (;;) {
            lfk::Kernel kernel;
            double budget;
            {
                std::unique_lock<std::mutex> lock(mu_);
                work_cv_.wait(lock, [&] { return quit_ || generation_ != seen; });
                // quit_ is checked before a new generation, so a crew being shut down never starts
                // another kernel.
                if (quit_) return;
                seen = generation_;
                kernel = kernel_;
                budget = budget_;
            }
            double figure = 0;
            error = nullptr;
            try {
                if (ws) figure = time_kernel(kernel, ws->data, budget, stop_);
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(mu_);
                // Written under mu_ because total reads results_ under the same mutex.
                results_[index] = figure;
            }
            finish(error);
        }
    }

    const Spans &spans_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable work_cv_, done_cv_;
    std::vector<double> results_;
    // Workers not yet done with the current task, or still building their Workspace before the
    // first task.
    int pending_;
    // Bumped once per start; each worker remembers the last value it ran.
    long generation_ = 0;
    bool quit_ = false;
    lfk::Kernel kernel_ = nullptr;
    double budget_ = 0;
    std::exception_ptr failure_;
    // Atomic because time_kernel reads it without holding mu_.
    std::atomic<bool> stop_{false};
};

// ---------------------------------------------------------------------------
// Results

struct CoreResult {
    bool ran = false;
    int threads = 0;
    std::array<double, kKernels> kernels{};
    // score is set equal to geometric by summarise; ratio is set later by score_pass.
    double score = 0, ratio = 0, maximum = 0, average = 0, geometric = 0, harmonic = 0, minimum = 0;
};

struct PassResult {
    double score = 0;
    std::array<CoreResult, kKinds> kinds;
};

struct RunData {
    std::array<PassResult, kPasses> passes;
    std::string timestamp, comment, cpu_name, system_label;
    double seconds = 0;
    bool workstation = false;
    // Set to hardware_threads by Benchmark::run; it is the thread count of the multi core and
    // workstation kinds.
    unsigned cores = 1;
};

void summarise(CoreResult &c) {
    // The geometric mean is computed as exp of the mean log. Any figure of zero or below sets both
    // the geometric and the harmonic mean, and so the score, to 0. For example, 24 figures of 100
    // each give 100 for every mean.
    double sum = 0, logs = 0, inverse = 0;
    bool positive = true;
    c.maximum = c.minimum = c.kernels[0];
    for (double v : c.kernels) {
        c.maximum = std::max(c.maximum, v);
        c.minimum = std::min(c.minimum, v);
        sum += v;
        if (v > 0) {
            logs += std::log(v);
            inverse += 1.0 / v;
        } else {
            positive = false;
        }
    }
    c.average = sum / kKernels;
    c.geometric = positive ? std::exp(logs / kKernels) : 0.0;
    c.harmonic = positive ? kKernels / inverse : 0.0;
    c.score = c.geometric;
}

// Pass score: geometric mean of the single-, multi- and quad-core scores.
void score_pass(PassResult &p) {
    // Every kind that ran gets its score divided by the single core score, so single core's ratio
    // is 1. The workstation score is not part of the pass score. For example, single 100, multi
    // 800 and quad 400 give the cube root of 32,000,000, about 317.5.
    const double single = p.kinds[kSingle].score;
    for (auto &c : p.kinds)
        if (c.ran) c.ratio = single > 0 ? c.score / single : 0.0;
    p.score = std::cbrt(p.kinds[kSingle].score * p.kinds[kMulti].score * p.kinds[kQuad].score);
}

// ---------------------------------------------------------------------------
// A run: checks, then every pass and core kind, reporting as it goes

// The interpreter lock while the interpreter shuts down: a thread that asks
// for it then, or is still waiting for it, is ended on the spot (pthread_exit,
// a forced unwind through every C++ frame on glibc). That unwind runs the
// destructors on the thread's stack without the lock while the main thread
// collects, and aborts the process where it meets a noexcept frame. So:
// - the lock is asked for only while the interpreter is not shutting down,
//   and taken back by plain calls, never from a destructor;
// - nothing on the stack of a lock wait owns an interpreter object: the
//   callback and an error it raised are raw references that only code
//   holding the lock takes and drops (an ended thread leaks them), the
//   callback is called through the C API, and run_benchmark takes its
//   arguments as plain handles, so pybind11's holders own none either.

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    // Python 3.13 exposes this check publicly; older versions offer only the underscored name.
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Thrown where the lock would be asked for while the interpreter shuts down.
struct InterpreterGone {};

// Thrown, without the lock, when the callback raised; the Reporter keeps the error.
struct CallbackFailed {};

// For a thread that can no longer enter the interpreter: it waits, holding
// nothing, until the process ends.
[[noreturn]] void outlive_interpreter() {
    // Sleeps an hour at a time forever, holding no lock and owning no interpreter object.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void take_lock_back(PyThreadState *state) {
    // The thread is parked instead of restoring, because restoring during shutdown would end the
    // thread with its C++ frames unwinding.
    if (interpreter_finalizing()) outlive_interpreter();
    PyEval_RestoreThread(state);
}

// Runs work() with the interpreter lock released and takes the lock back;
// returns what work() threw, none when it ended normally.
template <typename Work>
std::exception_ptr without_lock(Work &&work) {
    // Releases the lock and returns this thread's state, which take_lock_back needs to restore it.
    PyThreadState *state = PyEval_SaveThread();
    std::exception_ptr failure;
    try {
        work();
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind &) {
        throw;  // the interpreter is ending this thread: no lock to take back
    }
#endif
    catch (const InterpreterGone &) {
        // Thrown by Reporter once shutdown has begun; the thread parks instead of taking the lock
        // back.
        outlive_interpreter();
    } catch (...) {
        // Any other exception, CallbackFailed included, is handed back only after the lock is held
        // again, so the caller rethrows it with the lock.
        failure = std::current_exception();
    }
    take_lock_back(state);
    return failure;
}

// The error a call raised, taken off the thread as raw references.
class KeptError {
  public:
    void take() {
#if PY_VERSION_HEX >= 0x030C0000
        // From 3.12 on, the error is one exception object; older versions store type, value and
        // traceback separately.
        value_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &traceback_);
#endif
    }
    // Sets it as the thread's error again; true when there was one.
    bool restore() {
        // Both are checked because on 3.12 and later only value_ is ever set.
        if (!value_ && !type_) return false;
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(value_);
#else
        PyErr_Restore(type_, value_, traceback_);
#endif
        // Cleared so the references are handed back only once and a second restore returns false.
        type_ = value_ = traceback_ = nullptr;
        return true;
    }

  private:
    PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;
};

// The caller's callback, for the part of a run that goes without the lock.
// It holds a strong reference and has no destructor: only code holding the
// lock takes the reference (constructor) and drops it (release).
class Reporter {
  public:
    // Takes its reference while the caller holds the lock, in Benchmark::run before the lock is
    // released.
    explicit Reporter(PyObject *callback) : callback_(callback) { Py_INCREF(callback_); }
    Reporter(const Reporter &) = delete;
    Reporter &operator=(const Reporter &) = delete;

    // Called without the lock; takes it for the call only.
    void operator()(double progress, const std::string &message) {
        // Checked before PyGILState_Ensure because, once shutdown has begun, asking for the lock
        // ends the thread.
        if (interpreter_finalizing()) throw InterpreterGone{};
        const PyGILState_STATE gil = PyGILState_Ensure();
        // Progress is rounded to one decimal, for example 37.46 becomes 37.5. The error is taken
        // while the lock is still held, but the throw happens after release, so the C++ unwind
        // runs without the lock.
        const bool ok = call(std::round(progress * 10) / 10, message);
        if (!ok) error_.take();
        PyGILState_Release(gil);
        if (!ok) throw CallbackFailed{};
    }

    // With the lock, once the run is over: drops the callback and sets the
    // error it raised again; true when it raised one.
    bool release() {
        // Py_CLEAR also nulls the pointer, so the callback reference is dropped only once.
        Py_CLEAR(callback_);
        return error_.restore();
    }

  private:
    bool call(double progress, const std::string &message) {
        // Pending signals are handled first, so an exception raised by a signal handler, such as
        // KeyboardInterrupt, ends the run at its next report as if the callback had raised it.
        if (PyErr_CheckSignals() != 0) return false;
        // The message goes to the callback as bytes, not str. If either object cannot be created,
        // the callback is not called and the error that was set is what take collects.
        PyObject *args[2] = {PyFloat_FromDouble(progress),
                             PyBytes_FromStringAndSize(message.data(),
                                                       static_cast<Py_ssize_t>(message.size()))};
        // Two positional arguments and no keyword names.
        PyObject *result = args[0] && args[1] ? PyObject_Vectorcall(callback_, args, 2, nullptr)
                                              : nullptr;
        Py_XDECREF(args[0]);
        Py_XDECREF(args[1]);
        Py_XDECREF(result);
        return result != nullptr;
    }

    PyObject *callback_;
    KeptError error_;
};

class Run {
  public:
    Run(RunData &data, Reporter &report) : data_(data), report_(report) {
        // One unit per kernel checked, plus one per kernel per kind per pass. Without the
        // workstation kind this is 24 * (1 + 2 * 3) = 168 units; with it, 24 * 9 = 216.
        units_ = kKernels * (1 + kPasses * (data.workstation ? 4 : 3));
    }

    void execute() {
        // The check runs first, so a disagreement between the builds throws before any timing
        // starts.
        check();
        for (int p = 0; p < kPasses; ++p) {
            for (int k = 0; k < kKinds; ++k) {
                CoreResult &c = data_.passes[p].kinds[k];
                if (k == kWorkstation && !data_.workstation) continue;
                // Single core uses 1 thread and quad core 4; multi core and workstation use every
                // hardware thread, and only workstation uses the long spans.
                const int threads = (k == kSingle) ? 1 : (k == kQuad) ? 4 : static_cast<int>(data_.cores);
                measure(p, k, threads, k == kWorkstation ? kLongSpans : kStandardSpans, c);
            }
            score_pass(data_.passes[p]);
        }
    }

  private:
    // partial is the fraction of the current unit done. For example, 84 of 168 units done with
    // partial 0.5 gives about 50.3.
    double progress(double partial = 0) const { return 100.0 * (done_ + partial) / units_; }

    void check() {
        std::array<Checks, kPasses> checks{};
        // Both workspaces live through the whole check, so each build runs kernels 1 to 24 in
        // order on one workspace, just as compute_checks does.
        Workspace plain(kStandardSpans), tuned(kStandardSpans);
        Workspace *spaces[kPasses] = {&plain, &tuned};
        for (int k = 0; k < kKernels; ++k) {
            report_(progress(), "Checking kernel " + std::to_string(k + 1));
            for (int p = 0; p < kPasses; ++p) {
                kSets[p][k](spaces[p]->data, kCheckReps);
                checks[p][k] = spaces[p]->checksum(k);
            }
            ++done_;
        }
        // Runs only after all 24 kernels have been checked and reported.
        verify_checks(checks[kPlain], checks[kTuned]);
    }

    // A new crew is built for each kind, so its threads and workspaces live only while that kind
    // runs, and its destructor joins them when measure returns or throws. Each kernel's report is
    // sent after start, so the workers are already timing while the callback runs.
    void measure(int pass, int kind, int threads, const Spans &spans, CoreResult &out) {
        const std::string head = std::string(kPassLabels[pass]) + ": " + kKindLabels[kind];
        Crew crew(threads, spans);
        // The first wait covers the workers building their workspaces.
        wait(crew, head + ", preparing", Clock::now());
        for (int k = 0; k < kKernels; ++k) {
            const std::string message = head + ", kernel " + std::to_string(k + 1);
            const auto t0 = Clock::now();
            crew.start(kSets[pass][k], data_.seconds);
            report_(progress(), message);
            wait(crew, message, t0);
            // The figure is the crew's summed rate over all its threads.
            out.kernels[k] = crew.total();
            ++done_;
        }
        out.ran = true;
        out.threads = threads;
        summarise(out);
    }

    // Waits for the crew, reporting at least every report interval.
    void wait(Crew &crew, const std::string &message, Clock::time_point t0) {
        // Progress within a kernel is the elapsed time over the budget, capped at 1 because a last
        // repetition can overrun. A worker's error comes out of wait_for and leaves through
        // measure.
        while (!crew.wait_for(kReportInterval))
            report_(progress(std::min(1.0, seconds_since(t0) / data_.seconds)), message);
    }

    RunData &data_;
    Reporter &report_;
    int units_;
    int done_ = 0;
};

// ---------------------------------------------------------------------------
// System facts

std::string trim(const std::string &s) {
    // Strips spaces, tabs, CR and LF from both ends; a string made only of those gives an empty
    // string.
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string cpu_name() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    // The earliest key in this list wins, wherever it appears in the file. A key must match the
    // whole trimmed text before the colon, so "cpu" does not match "cpu family".
    const char *const keys[] = {"model name", "Processor", "Hardware", "cpu model", "cpu"};
    std::array<std::string, 5> found;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trim(line.substr(0, colon));
        for (size_t i = 0; i < found.size(); ++i)
            if (found[i].empty() && key == keys[i]) found[i] = trim(line.substr(colon + 1));
    }
    for (const auto &f : found)
        if (!f.empty()) return f;
    struct utsname u;
    // With no matching key, the machine type from uname is used, as in "x86_64 processor".
    if (uname(&u) == 0 && u.machine[0]) return std::string(u.machine) + " processor";
    return "Unknown processor";
}

std::string system_label(const std::string &name) {
    std::string out;
    bool blank = false;
    // After trimming, each run of spaces or tabs becomes a single underscore; for example "AB  CD
    // e" becomes "AB_CD_e".
    for (char ch : trim(name)) {
        if (ch == ' ' || ch == '\t') {
            blank = true;
            continue;
        }
        if (blank) out += '_';
        blank = false;
        out += ch;
    }
    return out;
}

std::string compiler_id() {
#if defined(__clang__)
    return std::string("Clang ") + __clang_version__;
#elif defined(__GNUC__)
    return std::string("GCC ") + __VERSION__;
#else
    return "unknown compiler";
#endif
}

std::string compiler_info() {
    return compiler_id() + "; non_optimized: " + STELVIC_PLAIN_FLAGS + "; optimized: " +
           STELVIC_TUNED_FLAGS;
}

std::string platform_text() {
    struct utsname u;
    if (uname(&u) != 0) return "unknown";
    return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

// Builds a new dict on every call; cpu_core_count comes from hardware_threads.
py::dict parameters() {
    py::dict d;
    d["version_info"] = std::string(kLibrary) + " " + kVersion + " (engine stand-in)";
    d["compiler_info"] = compiler_info();
    d["cpu_core_count"] = hardware_threads();
    d["platform"] = platform_text();
    return d;
}

double workload_seconds() {
    const char *raw = std::getenv(kSecondsVariable);
    // Unset, or only whitespace, gives the default.
    if (!raw || trim(raw).empty()) return kDefaultSeconds;
    const std::string text = trim(raw);
    char *end = nullptr;
    errno = 0;
    // The whole trimmed text must parse, so "2s" is rejected while " 1.5 " gives 1.5. An
    // out-of-range value sets ERANGE and is rejected. The message quotes the raw value, untrimmed,
    // and pybind11 turns value_error into ValueError.
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v) || v <= 0 ||
        v > kMaxSeconds) {
        throw py::value_error(std::string(kSecondsVariable) +
                              " must be a number of seconds above 0 and at most 3600, not '" +
                              raw + "'");
    }
    return v;
}

std::string now_text() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    // Local time of the run's start; the formatted text has 19 characters, which fits the 32-byte
    // buffer.
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// ---------------------------------------------------------------------------
// Reports

std::string fixed(double v, int decimals = 2) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string one_line(const std::string &s) {
    // CR and LF become spaces so that each text report item stays on one line.
    std::string out = s;
    for (char &ch : out)
        if (ch == '\n' || ch == '\r') ch = ' ';
    return out;
}

std::string escaped(const std::string &s) {
    std::string out;
    // Works one character at a time, so an ampersand it produces is never escaped again; the
    // result is then flattened to one line.
    for (char ch : s) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#x27;"; break;
        default: out += ch;
        }
    }
    return one_line(out);
}

struct Item {
    std::string label, value;
};

// The comment is passed in rather than read from d, so the reports use the record's current
// comment.
std::vector<Item> header_items(const RunData &d, const std::string &comment) {
    return {
        {"Benchmark", std::string(kLibrary) + " " + kVersion + " (engine stand-in)"},
        {"Date", d.timestamp},
        {"CPU Name", d.cpu_name},
        {"System", d.system_label},
        {"Core Count", std::to_string(d.cores)},
        {"Compiler", compiler_id()},
        {"Non-optimized Flags", STELVIC_PLAIN_FLAGS},
        {"Optimized Flags", STELVIC_TUNED_FLAGS},
        {"Seconds per Kernel", fixed(d.seconds, 4)},
        {"Comment", comment},
    };
}

// One row per figure, one column per core kind ("N/A" for a kind not run).
std::vector<std::pair<std::string, std::array<std::string, kKinds>>> pass_rows(const PassResult &p) {
    // The rows are Threads, Score, Ratio, the five statistics, then one row per kernel; pick is
    // called only for kinds that ran.
    std::vector<std::pair<std::string, std::array<std::string, kKinds>>> rows;
    auto row = [&](const std::string &label, auto pick) {
        std::array<std::string, kKinds> cells;
        for (int k = 0; k < kKinds; ++k) cells[k] = p.kinds[k].ran ? pick(p.kinds[k]) : "N/A";
        rows.emplace_back(label, cells);
    };
    row("Threads", [](const CoreResult &c) { return std::to_string(c.threads); });
    row("Score", [](const CoreResult &c) { return fixed(c.score); });
    row("Ratio", [](const CoreResult &c) { return fixed(c.ratio); });
    row("Maximum", [](const CoreResult &c) { return fixed(c.maximum); });
    row("Average", [](const CoreResult &c) { return fixed(c.average); });
    row("Geometric", [](const CoreResult &c) { return fixed(c.geometric); });
    row("Harmonic", [](const CoreResult &c) { return fixed(c.harmonic); });
    row("Minimum", [](const CoreResult &c) { return fixed(c.minimum); });
    for (int k = 0; k < kKernels; ++k)
        row("Kernel " + std::to_string(k + 1) + " " + kKernelNames[k],
            [k](const CoreResult &c) { return fixed(c.kernels[k]); });
    return rows;
}

// Header lines read "label - value". Each pass has a score line, a column legend and one line per
// row, with cells joined by " | ".
std::string text_report(const RunData &d, const std::string &comment) {
    std::ostringstream out;
    for (const auto &item : header_items(d, comment))
        out << item.label << " - " << one_line(item.value) << "\n";
    for (int p = 0; p < kPasses; ++p) {
        out << "\n" << kPassLabels[p] << " Score - " << fixed(d.passes[p].score) << "\n";
        out << kPassLabels[p] << " Columns - single core | multi core | quad core | workstation\n";
        for (const auto &r : pass_rows(d.passes[p])) {
            out << r.first << " - ";
            for (int k = 0; k < kKinds; ++k) out << (k ? " | " : "") << r.second[k];
            out << "\n";
        }
    }
    return out.str();
}

// One table cell per line; a value cell always follows its label cell.
std::string html_report(const RunData &d, const std::string &comment) {
    // Each row has a label column plus one column per kind, so the title and the single values
    // span the remaining 4 columns.
    const char *const cell = "\t\t\t";
    std::ostringstream out;
    out << "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
        << "<title>" << kLibrary << " results</title>\n"
        << "<style>table{border-collapse:collapse;font-family:sans-serif}"
           "td,th{border:1px solid #999;padding:2px 8px}td{text-align:right}"
           "td:first-child{text-align:left}</style>\n"
        << "</head>\n<body>\n<table>\n";
    out << "<tr>\n" << cell << "<th colspan=\"5\">" << kLibrary << " " << kVersion
        << " (engine stand-in)</th>\n</tr>\n";
    for (const auto &item : header_items(d, comment)) {
        out << "<tr>\n"
            << cell << "<td>" << escaped(item.label) << "</td>\n"
            << cell << "<td colspan=\"4\">" << escaped(item.value) << "</td>\n"
            << "</tr>\n";
    }
    for (int p = 0; p < kPasses; ++p) {
        out << "<tr>\n" << cell << "<th>" << kPassLabels[p] << "</th>\n";
        for (int k = 0; k < kKinds; ++k) out << cell << "<th>" << kKindLabels[k] << "</th>\n";
        out << "</tr>\n<tr>\n"
            << cell << "<td>" << kPassLabels[p] << " Score</td>\n"
            << cell << "<td colspan=\"4\">" << fixed(d.passes[p].score) << "</td>\n</tr>\n";
        for (const auto &r : pass_rows(d.passes[p])) {
            out << "<tr>\n" << cell << "<td>" << escaped(r.first) << "</td>\n";
            for (const auto &v : r.second) out << cell << "<td>" << v << "</td>\n";
            out << "</tr>\n";
        }
    }
    out << "</table>\n</body>\n</html>\n";
    return out.str();
}

[[noreturn]] void raise_os_error(int error, const py::object &path) {
    // errno is set so that PyErr_SetFromErrnoWithFilenameObject builds the matching OSError
    // subclass, such as FileNotFoundError, carrying the caller's path. error_already_set then
    // carries it through pybind11.
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

// Writes into a fresh file beside the target, then renames it into place, so
// the target holds either the whole report or what it held before.
void write_whole(const py::object &path, const std::string &content) {
    // os.fspath accepts str, bytes or a path-like object; os.fsencode turns the result into bytes
    // for the POSIX calls.
    py::object fspath = py::module_::import("os").attr("fspath")(path);
    py::object encoded = py::module_::import("os").attr("fsencode")(fspath);
    const std::string target = encoded.cast<std::string>();
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path p(target);
    std::filesystem::path dir = p.parent_path();
    if (dir.empty()) dir = ".";
    // The hidden temporary file sits in the target's own directory, so rename stays on one
    // filesystem. The process id and counter keep concurrent writers from picking the same name,
    // and O_EXCL fails rather than reuse an existing file.
    const std::string temp = (dir / ("." + p.filename().string() + ".part-" +
                                     std::to_string(getpid()) + "-" +
                                     std::to_string(counter.fetch_add(1))))
                                 .string();
    // Mode 0666 is reduced by the process umask. Every later failure removes the temporary file
    // and reports the target path, not the temporary name.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) raise_os_error(errno, fspath);
    size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            // A write interrupted by a signal is retried; a short write just continues from where
            // it stopped.
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            raise_os_error(error, fspath);
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        raise_os_error(error, fspath);
    }
    // rename replaces an existing target in one step, so readers see either the old file or the
    // new one.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        raise_os_error(error, fspath);
    }
}

// ---------------------------------------------------------------------------
// Python classes

py::dict core_record(const CoreResult &c) {
    // threads and ran are not copied; make_record marks a kind that did not run with False
    // instead.
    py::dict d;
    d["score"] = c.score;
    d["ratio"] = c.ratio;
    d["maximum"] = c.maximum;
    d["average"] = c.average;
    d["geometric"] = c.geometric;
    d["harmonic"] = c.harmonic;
    d["minimum"] = c.minimum;
    py::list kernels;
    for (double v : c.kernels) kernels.append(v);
    d["kernels"] = kernels;
    return d;
}

py::dict make_record(const RunData &data) {
    // The layout is full_result[pass key] = {score, detailed: {kind key: a core dict or False}}.
    // system_info extends parameters() with the run's CPU name, label and seconds per kernel.
    py::dict full;
    for (int p = 0; p < kPasses; ++p) {
        py::dict detailed;
        for (int k = 0; k < kKinds; ++k) {
            const CoreResult &c = data.passes[p].kinds[k];
            detailed[kKindKeys[k]] = c.ran ? py::object(core_record(c)) : py::object(py::bool_(false));
        }
        py::dict pass;
        pass["score"] = data.passes[p].score;
        pass["detailed"] = detailed;
        full[kPassKeys[p]] = pass;
    }
    py::dict info = parameters();
    info["cpu_name"] = data.cpu_name;
    info["System"] = data.system_label;
    info["seconds_per_kernel"] = data.seconds;
    py::dict record;
    record["full_result"] = full;
    record["timestamp"] = data.timestamp;
    record["comment"] = data.comment;
    record["system_info"] = info;
    return record;
}

class BenchmarkResult {
  public:
    // The record is built once. result returns a handle to that same dict, so the caller's edits
    // persist and later reports see them.
    explicit BenchmarkResult(RunData data) : data_(std::move(data)), record_(make_record(data_)) {}

    py::dict result() const { return record_; }

    void print_text(const py::object &path) const { write_whole(path, text_report(data_, comment())); }
    void print_html(const py::object &path) const { write_whole(path, html_report(data_, comment())); }

  private:
    // The record's comment as it stands now (the views may have changed it).
    std::string comment() const {
        // Uses the record's current "comment" key; when that key is gone or no longer a str, the
        // run's own comment is used.
        py::object c = record_.attr("get")("comment");
        return py::isinstance<py::str>(c) ? c.cast<std::string>() : data_.comment;
    }

    RunData data_;
    py::dict record_;
};

class Benchmark {
  public:
    // Handles, not objects: see the notes on the interpreter lock while the
    // interpreter shuts down, above interpreter_finalizing.
    BenchmarkResult run(py::handle callback, py::handle comment, py::handle workstation) {
        // All arguments are checked before any work. workstation accepts any object Python can
        // test for truth; PyObject_IsTrue returns -1 when that test raises.
        if (!PyCallable_Check(callback.ptr()))
            throw py::type_error("run_benchmark(): callback must be callable, not '" +
                                 std::string(Py_TYPE(callback.ptr())->tp_name) + "'");
        RunData data;
        if (!comment.is_none()) {
            if (!py::isinstance<py::str>(comment))
                throw py::type_error("run_benchmark(): comment must be str, not '" +
                                     std::string(Py_TYPE(comment.ptr())->tp_name) + "'");
            data.comment = comment.cast<std::string>();
        }
        const int flag = PyObject_IsTrue(workstation.ptr());
        if (flag < 0) throw py::error_already_set();
        data.workstation = flag != 0;
        // A bad STELVIC_BENCHMARK_SECONDS raises ValueError here, before anything is timed.
        data.seconds = workload_seconds();
        data.cores = hardware_threads();
        data.cpu_name = cpu_name();
        data.system_label = system_label(data.cpu_name);
        data.timestamp = now_text();

        // Built while the lock is still held, since its constructor takes a reference.
        Reporter report(callback.ptr());
        const std::exception_ptr failure = without_lock([&] {
            Run(data, report).execute();
            // The final report is sent only after both passes have finished.
            report(100.0, "Finished");
        });
        // release runs first because it needs the lock and drops the callback. When the callback
        // raised, failure holds CallbackFailed, and the callback's own Python error is raised in
        // its place.
        if (report.release()) throw py::error_already_set();
        if (failure) std::rethrow_exception(failure);
        return BenchmarkResult(std::move(data));
    }

    py::dict get_parameters() const { return parameters(); }
};

Checks to_checks(const py::sequence &values) {
    // Exactly 24 values are required; an element that cannot convert to float makes the cast
    // raise.
    if (py::len(values) != kKernels)
        throw py::value_error("expected " + std::to_string(kKernels) + " check values");
    Checks c{};
    for (int k = 0; k < kKernels; ++k) c[k] = values[k].cast<double>();
    return c;
}

void define(py::module_ &m) {
    m.doc() = "Native CPU benchmark engine: the 24 Livermore loop kernels, timed "
              "unoptimised and optimised on one, four and all hardware threads.";
    // Also exposes the kernel names, in kernel order, as a tuple.
    m.attr("__version__") = kVersion;
    py::list names;
    for (const char *name : kKernelNames) names.append(name);
    m.attr("kernel_names") = py::tuple(names);

    py::class_<BenchmarkResult>(m, "BenchmarkResult", "The outcome of one benchmark run.")
        .def_property_readonly("result", &BenchmarkResult::result, "The result record (a dict).")
        .def("print_results_text", &BenchmarkResult::print_text, py::arg("path"),
             "Writes the text report to path.")
        .def("print_results_html", &BenchmarkResult::print_html, py::arg("path"),
             "Writes the HTML report to path.");

    py::class_<Benchmark>(m, "Benchmark", "The benchmark engine.")
        .def(py::init<>())
        .def("run_benchmark", &Benchmark::run, py::kw_only(), py::arg("callback"),
             py::arg("comment") = py::str(""), py::arg("workstation"),
             "Runs the whole benchmark, calling callback(progress, message) as it goes; "
             "returns a BenchmarkResult.")
        .def("get_parameters", &Benchmark::get_parameters,
             "Facts about the engine and this machine, in a new dict.");

    m.def(
        "_check_values",
        [] {
            std::array<Checks, kPasses> checks;
            // The check runs without the lock; its values become Python lists only after the lock
            // is back.
            if (auto failure = without_lock([&] { checks = compute_checks(); }))
                std::rethrow_exception(failure);
            py::dict out;
            for (int p = 0; p < kPasses; ++p) {
                py::list values;
                for (double v : checks[p]) values.append(v);
                out[kPassKeys[p]] = values;
            }
            return out;
        },
        "Each kernel's check value in both builds, from a fixed number of repetitions.");
    m.def(
        "_compare_checks",
        [](const py::sequence &plain, const py::sequence &tuned) {
            // verify_checks throws std::runtime_error, which pybind11 raises as RuntimeError.
            verify_checks(to_checks(plain), to_checks(tuned));
        },
        py::arg("non_optimized"), py::arg("optimized"),
        "Raises RuntimeError when the two builds' check values disagree.");
}

int exec_module(PyObject *module) {
    // An exec slot must return -1 with a Python error set, so each exception kind is turned into
    // one; any other std::exception becomes ImportError.
    try {
        auto m = py::reinterpret_borrow<py::module_>(module);
        define(m);
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

// On 3.12 and later, the module declares that it cannot be loaded into subinterpreters.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// Multi-phase initialisation: there is no per-module state (size 0), and exec_module fills the
// module through the slots.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "stelvic_benchmark", nullptr, 0, nullptr, module_slots,
    nullptr,               nullptr,             nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_stelvic_benchmark() {
    // Returns the definition rather than a module; Python creates the module and then runs
    // exec_module.
    return PyModuleDef_Init(&module_def);
}
