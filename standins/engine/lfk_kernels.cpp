// The 24 Livermore loop kernels. Built twice, with LFK_NS naming the set
// (lfk_plain or lfk_tuned) and different optimisation flags; the source is
// the same for both passes.
//
// Each kernel runs its loop `reps` times and returns the floating-point
// operations done, counted with the usual weight per inner iteration
// (division, square root and exponential count as several operations).
// The fence after each repetition keeps the compiler from merging or
// dropping repetitions whose results look unused.
#include "lfk.hpp"

#include <cmath>

#ifndef LFK_NS
#error "LFK_NS must name the kernel set"
#endif

// The empty assembly statement emits no instruction, but its memory clobber makes the compiler
// assume all memory may be read and written at this point. Stores from the repetition must
// therefore be completed here, and loads in the next repetition must be redone.
#define REP_FENCE() __asm__ __volatile__("" ::: "memory")

namespace LFK_NS {
namespace {

using namespace lfk;

// 1: hydro fragment
double k1(Data &d, long reps) {
    K1 &a = d.k1;
    const long n = a.n;
    double *x = a.x;
    const double *y = a.y, *z = a.z;
    const double q = a.q, r = a.r, t = a.t;
    for (long l = 0; l < reps; ++l) {
        // z is read up to index n + 10, so it must hold at least n + 11 values. Each repetition
        // recomputes the same x from unchanged inputs.
        for (long k = 0; k < n; ++k) x[k] = q + y[k] * (r * z[k + 10] + t * z[k + 11]);
        REP_FENCE();
    }
    // Five operations per element: the two products inside the brackets, their sum, the multiply
    // by y[k] and the add of q.
    return 5.0 * n * reps;
}

// 2: incomplete Cholesky conjugate gradient excerpt
double k2(Data &d, long reps) {
    K2 &a = d.k2;
    const long n = a.n;
    double *x = a.x;
    const double *v = a.v;
    for (long l = 0; l < reps; ++l) {
        // Each level of the reduction starts where the previous one ended (ipntp) and is half as
        // long. For n = 8 the levels write x[8..10], then x[12..13], then x[14], and the walk
        // stops once ii reaches 0.
        long ii = n, ipntp = 0;
        do {
            long ipnt = ipntp;
            ipntp += ii;
            ii /= 2;
            long i = ipntp - 1;
            for (long k = ipnt + 1; k < ipntp; k += 2) {
                ++i;
                // This reads x[k + 1] and v[k + 1], so for n = 8 the arrays are touched up to
                // index 14.
                x[i] = x[k] - v[k] * x[k - 1] - v[k + 1] * x[k + 1];
            }
        } while (ii > 0);
        REP_FENCE();
    }
    // The index walk is replayed outside the timed loop only to count inner trips; for n = 8 that
    // gives 3 + 2 + 1 = 6.
    long trips = 0, ii = n, ipntp = 0;
    do {
        long ipnt = ipntp;
        ipntp += ii;
        ii /= 2;
        for (long k = ipnt + 1; k < ipntp; k += 2) ++trips;
    } while (ii > 0);
    // Two multiplies and two subtractions per trip.
    return 4.0 * trips * reps;
}

// 3: inner product
double k3(Data &d, long reps) {
    K3 &a = d.k3;
    const long n = a.n;
    const double *x = a.x, *z = a.z;
    for (long l = 0; l < reps; ++l) {
        double q = 0.0;
        for (long k = 0; k < n; ++k) q += z[k] * x[k];
        // Adding each repetition's product into a.sum gives the result a home in the data, so
        // a.sum grows by one inner product per repetition rather than being reset.
        a.sum += q;
        REP_FENCE();
    }
    return 2.0 * n * reps;
}

// 4: banded linear equations
double k4(Data &d, long reps) {
    K4 &a = d.k4;
    const long n = a.n;
    // With kBand = 1001, m = 497, so k takes the values 6, 503 and 1000. Three band rows are
    // solved, writing x[5], x[502] and x[999].
    const long m = (kBand - 7) / 2;
    double *x = a.x;
    const double *y = a.y;
    for (long l = 0; l < reps; ++l) {
        for (long k = 6; k < kBand; k += m) {
            long lw = k - 6;
            double temp = x[k - 1];
            // j steps by 5 from 4, so each row does ceil((n - 4) / 5) trips, reading x from k - 6
            // upward.
            for (long j = 4; j < n; j += 5) {
                temp -= x[lw] * y[j];
                ++lw;
            }
            x[k - 1] = y[4] * temp;
        }
        REP_FENCE();
    }
    long trips = 0;
    for (long k = 6; k < kBand; k += m)
        for (long j = 4; j < n; j += 5) ++trips;
    // The loop nest is recounted outside the timed loop to get the exact number of
    // multiply-subtract trips.
    return 2.0 * trips * reps;
}

// 5: tri-diagonal elimination, below diagonal
double k5(Data &d, long reps) {
    K5 &a = d.k5;
    const long n = a.n;
    double *x = a.x;
    const double *y = a.y, *z = a.z;
    for (long l = 0; l < reps; ++l) {
        // Each x[i] needs the x[i - 1] just written, so the loop is a serial recurrence. x[0] is
        // only read and never written.
        for (long i = 1; i < n; ++i) x[i] = z[i] * (y[i] - x[i - 1]);
        REP_FENCE();
    }
    // The loop starts at 1, giving n - 1 elements with a subtract and a multiply each.
    return 2.0 * (n - 1) * reps;
}

// 6: general linear recurrence equations
double k6(Data &d, long reps) {
    K6 &a = d.k6;
    const long n = a.n;
    double *w = a.w;
    const double *b = a.b;
    for (long l = 0; l < reps; ++l) {
        for (long i = 1; i < n; ++i) {
            // w[i] restarts at 0.01 and sums b[k][i] (row length n) times w entries of lower
            // index. Those entries were already finished in this pass; w[0] is never written.
            w[i] = 0.01;
            for (long k = 0; k < i; ++k) w[i] += b[k * n + i] * w[(i - k) - 1];
        }
        REP_FENCE();
    }
    // The inner loop runs i times for i = 1..n-1, giving n(n-1)/2 trips; for n = 4 that is 6. The
    // product n(n-1) is always even, so the division is exact.
    return 2.0 * (n * (n - 1) / 2) * reps;
}

// 7: equation of state fragment
double k7(Data &d, long reps) {
    K7 &a = d.k7;
    const long n = a.n;
    double *x = a.x;
    const double *y = a.y, *z = a.z, *u = a.u;
    const double q = a.q, r = a.r, t = a.t;
    for (long l = 0; l < reps; ++l) {
        // u is read up to index n + 6, so it must hold at least n + 7 values.
        for (long k = 0; k < n; ++k)
            x[k] = u[k] + r * (z[k] + r * y[k]) +
                   t * (u[k + 3] + r * (u[k + 2] + r * u[k + 1]) +
                        t * (u[k + 6] + q * (u[k + 5] + q * u[k + 4])));
        REP_FENCE();
    }
    return 16.0 * n * reps;
}

// 8: alternating direction implicit integration
double k8(Data &d, long reps) {
    K8 &a = d.k8;
    const long n = a.n;
    double *u1 = a.u1, *u2 = a.u2, *u3 = a.u3;
    double *du1 = a.du1, *du2 = a.du2, *du3 = a.du3;
    const double a11 = a.a11, a12 = a.a12, a13 = a.a13, a21 = a.a21, a22 = a.a22,
                 a23 = a.a23, a31 = a.a31, a32 = a.a32, a33 = a.a33, sig = a.sig;
    // Each u array holds two planes of (n + 1) rows by 5 columns. Plane nl1 is only read and plane
    // nl2 only written, so every repetition reproduces the same results.
    const long plane = (n + 1) * 5;
    const long nl1 = 0, nl2 = plane;
    for (long l = 0; l < reps; ++l) {
        for (long kx = 1; kx < 3; ++kx) {
            for (long ky = 1; ky < n; ++ky) {
                // c addresses row ky, column kx (1 or 2). c ± 5 are the neighbouring rows and c ±
                // 1 the neighbouring columns; du1..du3 are scratch values indexed by row.
                const long c = ky * 5 + kx;
                du1[ky] = u1[nl1 + c + 5] - u1[nl1 + c - 5];
                du2[ky] = u2[nl1 + c + 5] - u2[nl1 + c - 5];
                du3[ky] = u3[nl1 + c + 5] - u3[nl1 + c - 5];
                u1[nl2 + c] = u1[nl1 + c] + a11 * du1[ky] + a12 * du2[ky] + a13 * du3[ky] +
                              sig * (u1[nl1 + c + 1] - 2.0 * u1[nl1 + c] + u1[nl1 + c - 1]);
                u2[nl2 + c] = u2[nl1 + c] + a21 * du1[ky] + a22 * du2[ky] + a23 * du3[ky] +
                              sig * (u2[nl1 + c + 1] - 2.0 * u2[nl1 + c] + u2[nl1 + c - 1]);
                u3[nl2 + c] = u3[nl1 + c] + a31 * du1[ky] + a32 * du2[ky] + a33 * du3[ky] +
                              sig * (u3[nl1 + c + 1] - 2.0 * u3[nl1 + c] + u3[nl1 + c - 1]);
            }
        }
        REP_FENCE();
    }
    // 36 operations per point over 2 columns times n - 1 rows.
    return 36.0 * 2 * (n - 1) * reps;
}

// 9: integrate predictors
double k9(Data &d, long reps) {
    K9 &a = d.k9;
    const long n = a.n;
    double *px = a.px;
    const double dm22 = a.dm22, dm23 = a.dm23, dm24 = a.dm24, dm25 = a.dm25, dm26 = a.dm26,
                 dm27 = a.dm27, dm28 = a.dm28, c0 = a.c0;
    for (long l = 0; l < reps; ++l) {
        for (long i = 0; i < n; ++i) {
            // Each predictor row has kPredCols = 25 columns. p[0] is rebuilt from columns 2 and 4
            // to 12 of the same row, which this loop never writes.
            double *p = px + i * kPredCols;
            p[0] = dm28 * p[12] + dm27 * p[11] + dm26 * p[10] + dm25 * p[9] + dm24 * p[8] +
                   dm23 * p[7] + dm22 * p[6] + c0 * (p[4] + p[5]) + p[2];
        }
        REP_FENCE();
    }
    return 17.0 * n * reps;
}

// 10: difference predictors
double k10(Data &d, long reps) {
    K10 &a = d.k10;
    const long n = a.n;
    double *px = a.px;
    const double *cx = a.cx;
    for (long l = 0; l < reps; ++l) {
        for (long i = 0; i < n; ++i) {
            double *p = px + i * kPredCols;
            // Column 4 of cx starts a chain of differences. Each of columns 4 to 12 takes the
            // previous difference while its old value forms the next one, and ar, br and cr rotate
            // as temporaries. The final difference lands in p[13].
            double ar = cx[i * kPredCols + 4];
            double br = ar - p[4];
            p[4] = ar;
            double cr = br - p[5];
            p[5] = br;
            ar = cr - p[6];
            p[6] = cr;
            br = ar - p[7];
            p[7] = ar;
            cr = br - p[8];
            p[8] = br;
            ar = cr - p[9];
            p[9] = cr;
            br = ar - p[10];
            p[10] = ar;
            cr = br - p[11];
            p[11] = br;
            p[13] = cr - p[12];
            p[12] = cr;
        }
        REP_FENCE();
    }
    // Nine subtractions per row: the eight difference steps plus the one stored in p[13].
    return 9.0 * n * reps;
}

// 11: first sum
double k11(Data &d, long reps) {
    K11 &a = d.k11;
    const long n = a.n;
    double *x = a.x;
    const double *y = a.y;
    for (long l = 0; l < reps; ++l) {
        // Resetting x[0] makes each repetition rebuild the same running sum of y.
        x[0] = y[0];
        for (long k = 1; k < n; ++k) x[k] = x[k - 1] + y[k];
        REP_FENCE();
    }
    return 1.0 * (n - 1) * reps;
}

// 12: first difference
double k12(Data &d, long reps) {
    K12 &a = d.k12;
    const long n = a.n;
    double *x = a.x;
    const double *y = a.y;
    for (long l = 0; l < reps; ++l) {
        // y is read at k + 1, so it needs n + 1 values.
        for (long k = 0; k < n; ++k) x[k] = y[k + 1] - y[k];
        REP_FENCE();
    }
    return 1.0 * n * reps;
}

// 13: 2-D particle in cell; every pass starts the particles from p0
double k13(Data &d, long reps) {
    K13 &a = d.k13;
    const long n = a.n;
    double *p = a.p, *h = a.h;
    const double *p0 = a.p0, *b = a.b, *c = a.c, *y = a.y, *z = a.z;
    const long *e = a.e, *f = a.f;
    const long mask = kPicGrid - 1;
    for (long l = 0; l < reps; ++l) {
        for (long ip = 0; ip < n; ++ip) {
            double *q = p + ip * 4;
            const double *q0 = p0 + ip * 4;
            // The particle is restored from p0 before it moves, so each repetition pushes the same
            // particles. h is not reset and keeps counting hits across repetitions.
            q[0] = q0[0];
            q[1] = q0[1];
            q[2] = q0[2];
            q[3] = q0[3];
            // The cast truncates and the mask keeps the low six bits, so a cell index always lies
            // in 0..63. For example, 70.4 becomes 70, and 70 & 63 gives 6.
            long i1 = static_cast<long>(q[0]) & mask;
            long j1 = static_cast<long>(q[1]) & mask;
            q[2] += b[j1 * kPicGrid + i1];
            q[3] += c[j1 * kPicGrid + i1];
            q[0] += q[2];
            q[1] += q[3];
            // i2 and j2 lie in -1..62, so y, z, e and f are read at indexes 31..94.
            long i2 = (static_cast<long>(q[0]) & mask) - 1;
            long j2 = (static_cast<long>(q[1]) & mask) - 1;
            q[0] += y[i2 + 32];
            q[1] += z[j2 + 32];
            // The shifts from e and f move the cell before it is counted in h. They must keep the
            // result inside the 64 x 64 grid.
            i2 += e[i2 + 32];
            j2 += f[j2 + 32];
            h[j2 * kPicGrid + i2] += 1.0;
        }
        REP_FENCE();
    }
    // Seven operations counted per particle.
    return 7.0 * n * reps;
}

// 14: 1-D particle in cell
double k14(Data &d, long reps) {
    K14 &a = d.k14;
    const long n = a.n;
    double *vx = a.vx, *xx = a.xx, *xi = a.xi, *ex1 = a.ex1, *dex1 = a.dex1, *rx = a.rx,
           *rh = a.rh;
    const double *grd = a.grd, *ex = a.ex, *dex = a.dex;
    long *ix = a.ix, *ir = a.ir;
    const double flx = a.flx;
    for (long l = 0; l < reps; ++l) {
        for (long k = 0; k < n; ++k) {
            // The particle state and its cell lookups are rebuilt at the start of each repetition.
            // Because ex and dex are read at ix - 1, each grd value must truncate to at least 1.
            vx[k] = 0.0;
            xx[k] = 0.0;
            ix[k] = static_cast<long>(grd[k]);
            xi[k] = static_cast<double>(ix[k]);
            ex1[k] = ex[ix[k] - 1];
            dex1[k] = dex[ix[k] - 1];
        }
        for (long k = 0; k < n; ++k) {
            vx[k] = vx[k] + ex1[k] + (xx[k] - xi[k]) * dex1[k];
            xx[k] = xx[k] + vx[k] + flx;
            // ir takes the integer part and rx the fractional part of the new position.
            ir[k] = static_cast<long>(xx[k]);
            rx[k] = xx[k] - ir[k];
            // Masking with 2047 and adding 1 wraps the cell into 1..2048. For example, 2050.3
            // gives ir = 3 and xx = 3.3.
            ir[k] = (ir[k] & (kPicCells - 1)) + 1;
            xx[k] = rx[k] + ir[k];
        }
        for (long k = 0; k < n; ++k) {
            // The particle's unit weight is split linearly between cells ir - 1 and ir, so rh is
            // touched at indexes 0..2048. rh is never cleared and accumulates over repetitions.
            rh[ir[k] - 1] += 1.0 - rx[k];
            rh[ir[k]] += rx[k];
        }
        REP_FENCE();
    }
    // Eleven operations counted per particle.
    return 11.0 * n * reps;
}

// 15: casual Fortran, development version
double k15(Data &d, long reps) {
    K15 &a = d.k15;
    // The five arrays are 7 rows of nz values; c + nz is the next row and c - 1 the previous
    // column.
    const long nz = a.n, ng = 7;
    const double *vh = a.vh, *vf = a.vf, *vg = a.vg;
    double *vs = a.vs, *vy = a.vy;
    const double ar = a.ar, br = a.br;
    for (long l = 0; l < reps; ++l) {
        for (long j = 1; j < ng; ++j) {
            for (long k = 1; k < nz; ++k) {
                const long c = j * nz + k;
                // Row 6 only has its vy zeroed, because the general step would read row 7, which
                // does not exist.
                if (j + 1 >= ng) {
                    vy[c] = 0.0;
                    continue;
                }
                // The larger of the two vh values in this column picks ar; otherwise br is used.
                double t = vh[c + nz] > vh[c] ? ar : br;
                double r, s;
                if (vf[c] < vf[c - 1]) {
                    r = vh[c - 1] > vh[c + nz - 1] ? vh[c - 1] : vh[c + nz - 1];
                    s = vf[c - 1];
                } else {
                    r = vh[c] > vh[c + nz] ? vh[c] : vh[c + nz];
                    s = vf[c];
                }
                vy[c] = std::sqrt(vg[c] * vg[c] + r * r) * t / s;
                // The last column gets vs = 0 after its vy is set, because the vs step reads c +
                // 1.
                if (k + 1 >= nz) {
                    vs[c] = 0.0;
                    continue;
                }
                if (vf[c] < vf[c - nz]) {
                    r = vg[c - nz] > vg[c - nz + 1] ? vg[c - nz] : vg[c - nz + 1];
                    s = vf[c - nz];
                    t = br;
                } else {
                    r = vg[c] > vg[c + 1] ? vg[c] : vg[c + 1];
                    s = vf[c];
                    t = ar;
                }
                vs[c] = std::sqrt(vh[c] * vh[c] + r * r) * t / s;
            }
        }
        REP_FENCE();
    }
    // All (ng - 1)(nz - 1) cells are counted at full weight, including the boundary cells that do
    // less work.
    return 33.0 * (ng - 1) * (nz - 1) * reps;
}

// 16: Monte Carlo search loop; zone and plan/d are indexed from 1
double k16(Data &d, long reps) {
    K16 &a = d.k16;
    const long n = a.n;
    const long *zone = a.zone;
    const double *plan = a.plan, *dd = a.d;
    const double r = a.r, s = a.s, t = a.t;
    // ii and lb split the plan indexes into thirds. For n = 75, j5 < 25 compares against t, j5 <
    // 50 against s, and j5 < 75 against r.
    const long ii = n / 3, lb = ii + ii;
    // k2 and k3 count over all repetitions: k2 counts inspected entries, k3 those that took the d
    // branch.
    long k2 = 0, k3 = 0;
    for (long l = 0; l < reps; ++l) {
        long m = 1;
        const long i1 = m;
        bool searching = true;
        while (searching) {
            // Zone m occupies 2n entries of zone starting at 2n(m - 1) + 1. j4 walks its pairs:
            // zone[j4 - 1] is a sign flag and zone[j4] is an index.
            const long j2 = (n + n) * (m - 1) + 1;
            bool next_zone = false;
            for (long k = 1; k <= n; ++k) {
                ++k2;
                const long j4 = j2 + k + k;
                const long j5 = zone[j4];
                double cmp;
                // An index below n tests plan, an index equal to n ends the search, and an index
                // above n tests d at j5 - 4..j5.
                if (j5 < n) {
                    if (j5 + lb < n) cmp = plan[j5] - t;
                    else if (j5 + ii < n) cmp = plan[j5] - s;
                    else cmp = plan[j5] - r;
                } else if (j5 == n) {
                    searching = false;
                    break;
                } else {
                    ++k3;
                    const double ta = t - dd[j5 - 2], sa = s - dd[j5 - 3], ra = r - dd[j5 - 4];
                    cmp = dd[j5] - (dd[j5 - 1] * ta * ta + sa * sa + ra * ra);
                }
                const long flag = zone[j4 - 1];
                if (cmp == 0.0 || flag == 0) {
                    searching = false;
                    break;
                }
                // Same signs go on with the next entry; opposite signs leave the zone.
                if ((cmp < 0.0) != (flag < 0)) {
                    next_zone = true;
                    break;
                }
            }
            if (!searching) break;
            if (!next_zone) break;
            ++m;
            // zone[1] holds the number of zones, so m wraps back to 1 after the last zone.
            if (m > zone[1]) m = 1;
            // The search gives up once every zone has been left without a decision.
            if (m == i1) break;
        }
        a.k2 = k2;
        a.k3 = k3;
        REP_FENCE();
    }
    // k2 already totals all repetitions, so reps does not appear in the weight.
    return 10.0 * k2;
}

// 17: implicit, conditional computation
double k17(Data &d, long reps) {
    K17 &a = d.k17;
    const long n = a.n;
    const double *vlr = a.vlr, *vlin = a.vlin, *vsp = a.vsp, *vstp = a.vstp;
    double *vxne = a.vxne, *vxnd = a.vxnd, *ve3 = a.ve3;
    const double scale = 5.0 / 3.0;
    for (long l = 0; l < reps; ++l) {
        // The walk covers indexes n - 1 down to 1 and stops on reaching j = 0, giving n - 1 steps
        // when n is at least 2.
        long i = n - 1;
        const long j = 0;
        // The seeds restart each repetition, but vxne is updated in place, so later repetitions
        // start from the values left by earlier ones.
        double xnm = 1.0 / 3.0, e6 = 1.0 / 3.0;
        for (;;) {
            const double e3 = xnm * vlr[i] + vlin[i];
            const double xnei = vxne[i];
            vxnd[i] = e6;
            const double xnc = scale * e3;
            // If either value exceeds 5/3 of e3, the new state comes from vsp and vstp. Otherwise
            // it is extrapolated as 2·e3 minus the previous value.
            if (xnm > xnc || xnei > xnc) {
                e6 = xnm * vsp[i] + vstp[i];
                vxne[i] = e6;
                xnm = e6;
                ve3[i] = e6;
            } else {
                ve3[i] = e3;
                e6 = e3 + e3 - xnm;
                vxne[i] = e3 + e3 - xnei;
                xnm = e6;
            }
            --i;
            if (i == j) break;
        }
        REP_FENCE();
    }
    return 9.0 * (n - 1) * reps;
}

// 18: 2-D explicit hydrodynamics fragment; every pass starts from the saved state
double k18(Data &d, long reps) {
    K18 &a = d.k18;
    // The arrays are 7 rows of w = jn + 1 values; rows 1..5 and columns 1..jn-1 are updated.
    const long jn = a.n, kn = 6, w = jn + 1;
    double *za = a.za, *zb = a.zb, *zr = a.zr, *zu = a.zu, *zv = a.zv, *zz = a.zz;
    const double *zp = a.zp, *zq = a.zq, *zm = a.zm;
    const double *zr0 = a.zr0, *zu0 = a.zu0, *zv0 = a.zv0, *zz0 = a.zz0;
    const double s = a.s, t = a.t;
    const long cells = 7 * w;
    for (long l = 0; l < reps; ++l) {
        // zr, zu, zv and zz are restored from their saved copies so every repetition starts from
        // the same state.
        for (long c = 0; c < cells; ++c) {
            zr[c] = zr0[c];
            zu[c] = zu0[c];
            zv[c] = zv0[c];
            zz[c] = zz0[c];
        }
        for (long k = 1; k < kn; ++k) {
            for (long j = 1; j < jn; ++j) {
                const long c = k * w + j;
                za[c] = (zp[c + w - 1] + zq[c + w - 1] - zp[c - 1] - zq[c - 1]) *
                        (zr[c] + zr[c - 1]) / (zm[c - 1] + zm[c + w - 1]);
                zb[c] = (zp[c - 1] + zq[c - 1] - zp[c] - zq[c]) * (zr[c] + zr[c - w]) /
                        (zm[c] + zm[c - 1]);
            }
        }
        // This sweep starts only after za and zb are complete, because it reads za[c - 1] and zb[c
        // + w] of neighbouring cells.
        for (long k = 1; k < kn; ++k) {
            for (long j = 1; j < jn; ++j) {
                const long c = k * w + j;
                zu[c] += s * (za[c] * (zz[c] - zz[c + 1]) - za[c - 1] * (zz[c] - zz[c - 1]) -
                              zb[c] * (zz[c] - zz[c - w]) + zb[c + w] * (zz[c] - zz[c + w]));
                zv[c] += s * (za[c] * (zr[c] - zr[c + 1]) - za[c - 1] * (zr[c] - zr[c - 1]) -
                              zb[c] * (zr[c] - zr[c - w]) + zb[c + w] * (zr[c] - zr[c + w]));
            }
        }
        // zr and zz change only after every zu and zv update. Those updates read neighbouring zr
        // and zz values, which must still be the old ones.
        for (long k = 1; k < kn; ++k) {
            for (long j = 1; j < jn; ++j) {
                const long c = k * w + j;
                zr[c] = zr[c] + t * zu[c];
                zz[c] = zz[c] + t * zv[c];
            }
        }
        REP_FENCE();
    }
    return 44.0 * (kn - 1) * (jn - 1) * reps;
}

// 19: general linear recurrence equations, forward then backward
double k19(Data &d, long reps) {
    K19 &a = d.k19;
    const long n = a.n;
    double *b5 = a.b5;
    const double *sa = a.sa, *sb = a.sb;
    double stb5 = a.stb5;
    for (long l = 0; l < reps; ++l) {
        // The forward sweep and then the backward sweep both carry stb5. It is saved back to
        // a.stb5, so each repetition continues from the previous one.
        for (long k = 0; k < n; ++k) {
            b5[k] = sa[k] + stb5 * sb[k];
            stb5 = b5[k] - stb5;
        }
        for (long i = 1; i <= n; ++i) {
            const long k = n - i;
            b5[k] = sa[k] + stb5 * sb[k];
            stb5 = b5[k] - stb5;
        }
        a.stb5 = stb5;
        REP_FENCE();
    }
    // Three operations per element for each of the two sweeps.
    return 6.0 * n * reps;
}

// 20: discrete ordinates transport, conditional recurrence
double k20(Data &d, long reps) {
    K20 &a = d.k20;
    const long n = a.n;
    double *x = a.x, *xx = a.xx;
    const double *y = a.y, *z = a.z, *u = a.u, *v = a.v, *w = a.w, *g = a.g, *vx = a.vx;
    const double s = a.s, t = a.t, dk = a.dk, dw = a.dw;
    for (long l = 0; l < reps; ++l) {
        for (long k = 0; k < n; ++k) {
            // When di is zero, dn keeps dw and the division by di is skipped.
            const double di = y[k] - g[k] / (xx[k] + dk);
            double dn = dw;
            if (di != 0.0) {
                dn = z[k] / di;
                // dn is clamped to [s, t]. For s = 0.1 and t = 0.9, a value of 1.5 becomes 0.9 and
                // -0.2 becomes 0.1.
                if (t < dn) dn = t;
                if (s > dn) dn = s;
            }
            x[k] = ((w[k] + v[k] * dn) * xx[k] + u[k]) / (vx[k] + v[k] * dn);
            // Writing xx[k + 1] feeds the next element, making the loop serial. xx needs n + 1
            // values and is not reset, so repetitions build on earlier results.
            xx[k + 1] = (x[k] - xx[k]) * dn + xx[k];
        }
        REP_FENCE();
    }
    return 26.0 * n * reps;
}

// 21: matrix * matrix product
double k21(Data &d, long reps) {
    K21 &a = d.k21;
    const long n = a.n;
    double *px = a.px;
    const double *vy = a.vy, *cx = a.cx;
    for (long l = 0; l < reps; ++l) {
        // px[j][i] gains the sum over k of vy[k][i]·cx[j][k]. px is never cleared, so the product
        // is added once per repetition.
        for (long k = 0; k < 25; ++k)
            for (long i = 0; i < 25; ++i)
                for (long j = 0; j < n; ++j)
                    px[j * kPredCols + i] += vy[k * kPredCols + i] * cx[j * kPredCols + k];
        REP_FENCE();
    }
    return 2.0 * 25 * 25 * n * reps;
}

// 22: Planckian distribution
double k22(Data &d, long reps) {
    K22 &a = d.k22;
    const long n = a.n;
    double *u = a.u, *y = a.y, *w = a.w;
    const double *v = a.v, *x = a.x;
    for (long l = 0; l < reps; ++l) {
        // The last element is set so that y[n - 1] equals 0.99·expmax.
        u[n - 1] = 0.99 * a.expmax * v[n - 1];
        for (long k = 0; k < n; ++k) {
            y[k] = u[k] / v[k];
            // Division and the exponential carry most of the 17-operation weight.
            w[k] = x[k] / (std::exp(y[k]) - 1.0);
        }
        REP_FENCE();
    }
    return 17.0 * n * reps;
}

// 23: 2-D implicit hydrodynamics fragment
double k23(Data &d, long reps) {
    K23 &a = d.k23;
    const long n = a.n, w = n + 1;
    double *za = a.za;
    const double *zr = a.zr, *zb = a.zb, *zu = a.zu, *zv = a.zv, *zz = a.zz;
    for (long l = 0; l < reps; ++l) {
        // za is updated in place, so za[c - w] and za[c - 1] are already new from this sweep,
        // while za[c + w] and za[c + 1] are still old.
        for (long j = 1; j < 6; ++j) {
            for (long k = 1; k < n; ++k) {
                const long c = j * w + k;
                const double qa = za[c + w] * zr[c] + za[c - w] * zb[c] + za[c + 1] * zu[c] +
                                  za[c - 1] * zv[c] + zz[c];
                // za moves 0.175 of the way toward qa.
                za[c] += 0.175 * (qa - za[c]);
            }
        }
        REP_FENCE();
    }
    // Eleven operations per cell over 5 rows and n - 1 columns.
    return 11.0 * 5 * (n - 1) * reps;
}

// 24: location of the first minimum in an array
double k24(Data &d, long reps) {
    K24 &a = d.k24;
    const long n = a.n;
    double *x = a.x;
    for (long l = 0; l < reps; ++l) {
        // A very small value is planted at the middle. For n = 1001 it sits at index 500, and m
        // ends there unless another entry is smaller or an equal one comes earlier.
        x[n / 2] = -1.0e10;
        long m = 0;
        for (long k = 1; k < n; ++k)
            if (x[k] < x[m]) m = k;
        a.m = m;
        // Summing every repetition's m leaves a result that depends on all repetitions.
        a.msum += m;
        REP_FENCE();
    }
    return 1.0 * (n - 1) * reps;
}

}  // namespace

// kernels[i] runs kernel i + 1. The kernel functions sit in an unnamed namespace and are reachable
// only through this table. extern gives the const table external linkage, so the declaration in
// lfk.hpp can refer to it.
extern const lfk::Kernel kernels[lfk::kKernels] = {
    k1,  k2,  k3,  k4,  k5,  k6,  k7,  k8,  k9,  k10, k11, k12,
    k13, k14, k15, k16, k17, k18, k19, k20, k21, k22, k23, k24,
};

}  // namespace LFK_NS
