// The panel's window is its card, a rounded rectangle: its shape cuts the
// corners, so the desktop shows beyond them with or without a compositor, and
// no compositor draws a square shadow or frame around the rounded card.
#pragma once

#include <gtk/gtk.h>

#include <vector>

namespace corvanti {

// The corner radius of the panel page's card, in pixels (its ".card" rule).
inline constexpr int kCardCornerRadius = 16;

struct ShapeBand {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ShapeBand&) const = default;
};

// The pixels of a width x height rectangle with corners of `radius` (at most
// half its shorter side), as bands from top to bottom: a pixel belongs to it
// when its centre lies inside. Nothing for an empty rectangle.
std::vector<ShapeBand> rounded_rectangle(int width, int height, int radius);

// Keeps `window`'s shape the rounded rectangle of its size whenever that size
// changes, and at each showing asks compositors to draw no shadow of their
// own (and has xcompmgr look at the new frame again), for as long as the
// window lives.
void shape_window_as_card(GtkWindow* window, int radius);

}  // namespace corvanti
