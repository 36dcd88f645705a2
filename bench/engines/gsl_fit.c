/* A peak fit written the way a physicist would write it with the GNU Scientific Library,
 * to time beside specfit as a whole process on the same window: the background first, a
 * weighted polynomial on the background regions; then Gaussian peaks (height, centroid,
 * sigma each) on the background-subtracted counts of the peak region with weights from
 * the counts, by the library's Levenberg-Marquardt with forward-difference derivatives.
 * Prints centroid, area and their errors per peak, errors scaled by the reduced
 * chi-squared when it is above 1.
 *
 * Usage: gsl_fit [-keep] [-repeat N] COUNTS LO HI BLO1 BHI1 BLO2 BHI2 ORDER FWHM C1[:F1] ...
 *   COUNTS: counts one per line from channel 0; LO..HI the peak region; BLO..BHI the two
 *   background regions; ORDER the background polynomial's order; FWHM the starting FWHM
 *   in channels, F1.. that of one peak where it differs; C1.. the starting centroids.
 *   -keep holds every width at its starting value (two parameters a peak); -repeat N runs
 *   the fit (background and peaks, after the counts are read) N times and prints the
 *   median time of one fit in milliseconds. */
#include <gsl/gsl_blas.h>
#include <gsl/gsl_multifit.h>
#include <gsl/gsl_multifit_nlinear.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MAXPEAK 20

struct window {
  size_t n;        /* channels in the peak region */
  const double *x; /* channel numbers */
  const double *y; /* background-subtracted counts */
  const double *w; /* weights, 1 / sigma^2 */
  size_t npeak;
  int keep; /* widths held: parameters are height, centroid */
  double sigma[MAXPEAK];
};

/* Parameters a peak and the sigma of peak k at parameters p. */
static size_t per_peak(const struct window *win) { return win->keep ? 2 : 3; }
static double sigma_of(const struct window *win, const gsl_vector *p, size_t k) {
  return win->keep ? win->sigma[k] : gsl_vector_get(p, 3 * k + 2);
}

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double *read_counts(const char *path, size_t *count) {
  FILE *f = fopen(path, "r");
  if (!f) {
    perror(path);
    exit(1);
  }
  size_t cap = 4096, n = 0;
  double *v = malloc(cap * sizeof *v);
  double c;
  while (fscanf(f, "%lf", &c) == 1) {
    if (n == cap) v = realloc(v, (cap *= 2) * sizeof *v);
    v[n++] = c;
  }
  fclose(f);
  *count = n;
  return v;
}

/* Residuals sqrt(w) (model - y) of the sum of Gaussians. */
static int residuals(const gsl_vector *p, void *data, gsl_vector *f) {
  const struct window *win = data;
  for (size_t i = 0; i < win->n; i++) {
    double m = 0;
    const size_t pp = per_peak(win);
    for (size_t k = 0; k < win->npeak; k++) {
      double h = gsl_vector_get(p, pp * k), c = gsl_vector_get(p, pp * k + 1);
      double s = sigma_of(win, p, k), t = (win->x[i] - c) / s;
      m += h * exp(-0.5 * t * t);
    }
    gsl_vector_set(f, i, sqrt(win->w[i]) * (m - win->y[i]));
  }
  return GSL_SUCCESS;
}

struct problem {
  const double *counts;
  long lo, hi, blo[2], bhi[2];
  size_t ncoef, npeak;
  double centroid[MAXPEAK], fwhm[MAXPEAK];
  int keep;
};

struct result {
  int status;
  size_t iterations;
  double redchi, centroid[MAXPEAK], centroid_err[MAXPEAK], area[MAXPEAK], area_err[MAXPEAK];
};

/* The whole fit: background on its regions, then the peaks on the subtracted counts. */
static void fit(const struct problem *pb, struct result *res) {
  const size_t ncoef = pb->ncoef, npeak = pb->npeak;
  const long lo = pb->lo, hi = pb->hi;
  size_t nb = (size_t)(pb->bhi[0] - pb->blo[0] + 1 + pb->bhi[1] - pb->blo[1] + 1), r = 0;
  gsl_matrix *X = gsl_matrix_alloc(nb, ncoef), *bcov = gsl_matrix_alloc(ncoef, ncoef);
  gsl_vector *by = gsl_vector_alloc(nb), *bw = gsl_vector_alloc(nb),
             *coef = gsl_vector_alloc(ncoef);
  for (int g = 0; g < 2; g++)
    for (long ch = pb->blo[g]; ch <= pb->bhi[g]; ch++, r++) {
      double u = (double)(ch - lo), pw = 1;
      for (size_t j = 0; j < ncoef; j++, pw *= u) gsl_matrix_set(X, r, j, pw);
      gsl_vector_set(by, r, pb->counts[ch]);
      gsl_vector_set(bw, r, 1.0 / (pb->counts[ch] > 0 ? pb->counts[ch] : 1.0));
    }
  double bchisq;
  gsl_multifit_linear_workspace *lw = gsl_multifit_linear_alloc(nb, ncoef);
  gsl_multifit_wlinear(X, bw, by, coef, bcov, &bchisq, lw);

  /* The peak region, background subtracted, weights from the counts. */
  size_t n = (size_t)(hi - lo + 1);
  double *x = malloc(n * sizeof *x), *y = malloc(n * sizeof *y), *w = malloc(n * sizeof *w);
  for (size_t i = 0; i < n; i++) {
    double u = (double)i, b = 0, pw = 1;
    for (size_t j = 0; j < ncoef; j++, pw *= u) b += gsl_vector_get(coef, j) * pw;
    double c = pb->counts[lo + (long)i];
    x[i] = (double)(lo + (long)i);
    y[i] = c - b;
    w[i] = 1.0 / (c > 0 ? c : 1.0);
  }
  struct window win = {n, x, y, w, npeak, pb->keep, {0}};
  const size_t pp = per_peak(&win), np = pp * npeak;
  gsl_vector *p = gsl_vector_alloc(np);
  for (size_t k = 0; k < npeak; k++) {
    double c = pb->centroid[k];
    long ch = lround(c);
    win.sigma[k] = pb->fwhm[k] / (2 * sqrt(2 * log(2)));
    gsl_vector_set(p, pp * k, (ch >= lo && ch <= hi) ? y[ch - lo] : 1);
    gsl_vector_set(p, pp * k + 1, c);
    if (!pb->keep) gsl_vector_set(p, pp * k + 2, win.sigma[k]);
  }

  gsl_multifit_nlinear_fdf fdf = {0};
  fdf.f = residuals;
  fdf.df = NULL; /* forward differences */
  fdf.n = n;
  fdf.p = np;
  fdf.params = &win;
  gsl_multifit_nlinear_parameters par = gsl_multifit_nlinear_default_parameters();
  gsl_multifit_nlinear_workspace *ws =
      gsl_multifit_nlinear_alloc(gsl_multifit_nlinear_trust, &par, n, np);
  gsl_multifit_nlinear_init(p, &fdf, ws);
  int info;
  res->status = gsl_multifit_nlinear_driver(500, 1e-8, 1e-8, 1e-8, NULL, NULL, &info, ws);
  res->iterations = gsl_multifit_nlinear_niter(ws);

  gsl_matrix *cov = gsl_matrix_alloc(np, np);
  gsl_multifit_nlinear_covar(gsl_multifit_nlinear_jac(ws), 0.0, cov);
  double chisq;
  gsl_blas_ddot(ws->f, ws->f, &chisq);
  res->redchi = chisq / (double)(n - np);
  const double scale = res->redchi > 1 ? sqrt(res->redchi) : 1;
  for (size_t k = 0; k < npeak; k++) {
    double h = gsl_vector_get(ws->x, pp * k), s = sigma_of(&win, ws->x, k);
    double vh = gsl_matrix_get(cov, pp * k, pp * k);
    double vs = pb->keep ? 0 : gsl_matrix_get(cov, pp * k + 2, pp * k + 2);
    double vhs = pb->keep ? 0 : gsl_matrix_get(cov, pp * k, pp * k + 2);
    double varea = 2 * M_PI * (s * s * vh + h * h * vs + 2 * h * s * vhs);
    res->centroid[k] = gsl_vector_get(ws->x, pp * k + 1);
    res->centroid_err[k] = scale * sqrt(gsl_matrix_get(cov, pp * k + 1, pp * k + 1));
    res->area[k] = sqrt(2 * M_PI) * h * s;
    res->area_err[k] = scale * sqrt(varea > 0 ? varea : 0);
  }

  gsl_multifit_nlinear_free(ws);
  gsl_matrix_free(cov);
  gsl_vector_free(p);
  free(x);
  free(y);
  free(w);
  gsl_multifit_linear_free(lw);
  gsl_matrix_free(X);
  gsl_matrix_free(bcov);
  gsl_vector_free(by);
  gsl_vector_free(bw);
  gsl_vector_free(coef);
}

int main(int argc, char **argv) {
  struct problem pb = {0};
  long repeat = 0;
  int a = 1;
  for (; a < argc && argv[a][0] == '-'; a++) {
    if (!strcmp(argv[a], "-keep")) pb.keep = 1;
    else if (!strcmp(argv[a], "-repeat") && a + 1 < argc) repeat = atol(argv[++a]);
    else break;
  }
  if (argc - a < 10 || argc - a - 9 > MAXPEAK) {
    fprintf(stderr,
            "usage: gsl_fit [-keep] [-repeat N] COUNTS LO HI BLO1 BHI1 BLO2 BHI2 ORDER "
            "FWHM C1[:F1] ... (at most %d peaks)\n",
            MAXPEAK);
    return 2;
  }
  size_t nch;
  double *counts = read_counts(argv[a], &nch);
  pb.counts = counts;
  pb.lo = atol(argv[a + 1]);
  pb.hi = atol(argv[a + 2]);
  pb.blo[0] = atol(argv[a + 3]);
  pb.bhi[0] = atol(argv[a + 4]);
  pb.blo[1] = atol(argv[a + 5]);
  pb.bhi[1] = atol(argv[a + 6]);
  pb.ncoef = (size_t)atol(argv[a + 7]) + 1;
  const double fwhm = atof(argv[a + 8]);
  pb.npeak = (size_t)(argc - a - 9);
  for (size_t k = 0; k < pb.npeak; k++) {
    char *end;
    pb.centroid[k] = strtod(argv[a + 9 + k], &end);
    pb.fwhm[k] = *end == ':' ? atof(end + 1) : fwhm;
  }
  long first = pb.lo < pb.blo[0] ? pb.lo : pb.blo[0];
  long last = pb.hi > pb.bhi[1] ? pb.hi : pb.bhi[1];
  if (first < 0 || last >= (long)nch || pb.hi <= pb.lo) {
    fprintf(stderr, "gsl_fit: window outside the spectrum\n");
    return 2;
  }

  struct result res;
  if (repeat > 0) {
    double *t = malloc((size_t)repeat * sizeof *t);
    for (long i = 0; i < repeat; i++) {
      double t0 = now_ms();
      fit(&pb, &res);
      t[i] = now_ms() - t0;
    }
    qsort(t, (size_t)repeat, sizeof *t, by_value);
    printf("fit time %.3f ms (median of %ld)\n", t[repeat / 2], repeat);
    free(t);
  } else {
    fit(&pb, &res);
  }
  printf("status %s, %zu iterations, reduced chi-squared %.3f\n", gsl_strerror(res.status),
         res.iterations, res.redchi);
  for (size_t k = 0; k < pb.npeak; k++)
    printf("%10.3f (%.3f)  %10.1f (%.1f)\n", res.centroid[k], res.centroid_err[k], res.area[k],
           res.area_err[k]);
  free(counts);
  return 0;
}
