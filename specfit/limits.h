// Fixed capacities of the fit program. Nothing is allocated at run time: every array is
// sized by one of these, and a limit is enforced with a message, never by growing storage.
#pragma once

namespace specfit {

// Channels in the data window: the largest window that a 16-bit channel span allows.
inline constexpr int kMaxWindow = 65536;
// Points of the peak fit: the peak region lies inside the window.
inline constexpr int kMaxPoints = 65536;
// Fit parameters: 20 peaks of height and centroid, or fewer peaks with fitted shapes.
inline constexpr int kMaxParams = 40;
// Peaks of one fit.
inline constexpr int kMaxPeaks = 20;
// Markers: one peak pair and eight background pairs.
inline constexpr int kMaxMarks = 18;
// Background regions that the markers can make.
inline constexpr int kMaxRegions = 8;
// Leading dimension of the background normal-equation matrix (up to 4 coefficients).
inline constexpr int kBgDim = 5;
// Length of a spectrum or shapes-file name option.
inline constexpr int kNameLength = 80;
// Length of the peak-fit warning text.
inline constexpr int kWarnLength = 87;

}  // namespace specfit
