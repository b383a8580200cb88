// Data of the 24 Livermore loop kernels and the kernel sets that work on it.
//
// The kernels source (lfk_kernels.cpp) is compiled twice, once per pass, each
// time into its own namespace (lfk_plain: no optimisation, lfk_tuned: full
// optimisation). Both sets work on the same plain data below, which the
// engine allocates and fills, so both passes start from identical values.
#pragma once

namespace lfk {

constexpr int kKernels = 24;
constexpr long kBand = 1001;     // kernel 4: fixed band layout of x
constexpr long kPicGrid = 64;    // kernel 13: grid is kPicGrid x kPicGrid
constexpr long kPicCells = 2048; // kernel 14: number of cells
constexpr long kZones = 5;       // kernel 16: number of search zones
constexpr long kPredCols = 25;   // kernels 9, 10, 21: row length

// Arrays are plain pointers into storage that the engine owns; 2-D arrays are
// stored row by row and their row length is given with each kernel.
struct K1 { long n; double *x, *y, *z; double q, r, t; };
struct K2 { long n; double *x, *v; };
struct K3 { long n; double *x, *z; double sum; };
struct K4 { long n; double *x, *y; };
struct K5 { long n; double *x, *y, *z; };
struct K6 { long n; double *w, *b; };                       // b: n x n
struct K7 { long n; double *x, *y, *z, *u; double q, r, t; };
struct K8 { long n; double *u1, *u2, *u3, *du1, *du2, *du3;  // u: [2][n + 1][5]
            double a11, a12, a13, a21, a22, a23, a31, a32, a33, sig; };
struct K9 { long n; double *px; double dm22, dm23, dm24, dm25, dm26, dm27, dm28, c0; };
struct K10 { long n; double *px, *cx; };
struct K11 { long n; double *x, *y; };
struct K12 { long n; double *x, *y; };
struct K13 { long n; double *p, *p0, *b, *c, *h, *y, *z; long *e, *f; };  // p: [n][4]
struct K14 { long n; double *vx, *xx, *xi, *ex1, *dex1, *rx, *grd, *ex, *dex, *rh;
             long *ix, *ir; double flx; };
struct K15 { long n; double *vh, *vf, *vg, *vs, *vy; double ar, br; };  // [7][n]
struct K16 { long n; long *zone; double *plan, *d; double r, s, t; long k2, k3; };
struct K17 { long n; double *vlr, *vlin, *vsp, *vstp, *vxne, *vxnd, *ve3; };
struct K18 { long n; double *za, *zb, *zp, *zq, *zr, *zm, *zu, *zv, *zz,  // [7][n + 1]
             *zr0, *zu0, *zv0, *zz0; double s, t; };
struct K19 { long n; double *b5, *sa, *sb; double stb5; };
struct K20 { long n; double *x, *y, *z, *u, *v, *w, *g, *vx, *xx; double s, t, dk, dw; };
struct K21 { long n; double *px, *vy, *cx; };                // px, cx: [n][25], vy: [25][25]
struct K22 { long n; double *u, *v, *x, *y, *w; double expmax; };
struct K23 { long n; double *za, *zr, *zb, *zu, *zv, *zz; }; // [7][n + 1]
struct K24 { long n; double *x; long m, msum; };

struct Data {
    K1 k1; K2 k2; K3 k3; K4 k4; K5 k5; K6 k6; K7 k7; K8 k8;
    K9 k9; K10 k10; K11 k11; K12 k12; K13 k13; K14 k14; K15 k15; K16 k16;
    K17 k17; K18 k18; K19 k19; K20 k20; K21 k21; K22 k22; K23 k23; K24 k24;
};

// Runs a kernel `reps` times on `d`; returns the floating-point operations done.
using Kernel = double (*)(Data &d, long reps);

}  // namespace lfk

namespace lfk_plain { extern const lfk::Kernel kernels[lfk::kKernels]; }
namespace lfk_tuned { extern const lfk::Kernel kernels[lfk::kKernels]; }
