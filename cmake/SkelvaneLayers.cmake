# The layers of the program: which folders the code of each folder may include.
# Includes point one way only: app -> analyses -> diffraction -> roddier ->
# compute -> imaging; presentation draws what the numerics compute; the GPU
# libraries stand alone; the synthetic generator of the tests and benchmarks
# sits above the numerics it imitates. Every library is compiled against a view
# of exactly these folders (skelvane_library_view), so that an upward include
# does not compile; scripts/architecture-figures reads this file as well.
# The GPU libraries' C interface (gpu/include) comes with the compute library.
set(SKELVANE_SEES_imaging imaging)
set(SKELVANE_SEES_compute compute imaging)
set(SKELVANE_SEES_roddier roddier compute imaging)
set(SKELVANE_SEES_presentation presentation roddier compute imaging)
set(SKELVANE_SEES_diffraction diffraction roddier compute imaging)
set(SKELVANE_SEES_analyses analyses diffraction presentation roddier compute imaging)
set(SKELVANE_SEES_app app analyses diffraction presentation roddier compute imaging)
set(SKELVANE_SEES_gpu gpu)
set(SKELVANE_SEES_synth synth diffraction roddier compute imaging)
