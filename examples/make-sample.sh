#!/usr/bin/env bash
# Writes the bundled sample pair: a 200 mm f/5 Newtonian with a 25 % central
# obstruction, 3.76 um pixels, 3 mm on either side of focus in green light, with
# about 29 nm RMS of astigmatism and undercorrection, 1.5" seeing and camera noise.
# EXTRA is point-reflected as a camera records it; both stars sit a little off centre.
# Made with the paraxial plane geometry (both planes at the focal scale), as it was
# first written; the tests that read it hold its figures.
# Usage: examples/make-sample.sh PATH/TO/synthpair [OUTPUT-FOLDER]
set -euo pipefail
tool=${1:?path to synthpair}
out=${2:-$(cd "$(dirname "$0")" && pwd)}
"$tool" \
  --aperture 200 --focal 1000 --obstruction 0.25 --wavelength 550 --band 80,5 \
  --pixel 3.76 --binning 1 --defocus 3.0 --size 256 \
  --zernike 2,2,18 --zernike 2,-2,-10 --zernike 4,0,21 \
  --intra-centre 131.4,125.8 --extra-centre 124.6,132.3 \
  --seeing 1.5 --peak 24000 --sky 800 --photon-noise --read-noise 3.5 --seed 2026 --exposure 2 \
  --format u16 --paraxial \
  --intra "$out/newtonian200_intra.fits" --extra "$out/newtonian200_extra.fits" \
  --truth "$out/newtonian200_truth.json"
