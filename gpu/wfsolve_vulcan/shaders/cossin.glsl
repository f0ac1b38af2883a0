// cos and sin of 2 pi t as (real, imaginary), with an argument reduction of its own: the
// FP64 modules have no double sine and cosine.
CPLX cossin_2pi(REAL t) {
  precise REAL r = t - roundEven(t);
  const REAL q = roundEven(REAL(4) * r);
  precise REAL r2 = r - q * REAL(0.25);
#ifdef WFS_FP64
  precise double a = fma(r2, 6.2831853071795862lf, r2 * 2.4492935982947064e-16lf);
  precise double z = a * a;
  precise double s = a + a * z *
      (-0.16666666666666632lf + z * (0.0083333333333224895lf + z * (-0.00019841269829857949lf +
      z * (2.7557313707070068e-06lf + z * (-2.5050760253406863e-08lf + z * 1.5896909952115501e-10lf)))));
  precise double rr = z * (0.041666666666666602lf + z * (-0.001388888888887411lf + z * (2.4801587289476729e-05lf +
      z * (-2.7557314351390663e-07lf + z * (2.0875723212981748e-09lf + z * -1.1359647557788195e-11lf)))));
  precise double hz = 0.5lf * z;
  precise double w = 1.0lf - hz;
  precise double c = w + (((1.0lf - w) - hz) + z * rr);
#else
  precise float a = fma(r2, 6.28318548, r2 * -1.74845553e-07);
  precise float z = a * a;
  precise float s = a + a * z * (-0.166666552 + z * (0.00833216123 - 0.000195152956 * z));
  precise float c = (1.0 - z * 0.5) + z * z * (0.0416666456 + z * (-0.00138873165 + 2.44331568e-05 * z));
#endif
  const int quadrant = int(q) & 3;
  if (quadrant == 0) return CPLX(c, s);
  if (quadrant == 1) return CPLX(-s, c);
  if (quadrant == 2) return CPLX(-c, -s);
  return CPLX(s, -c);
}
