// The image-count rule of a point source's images.
//
// For a lens of finite mass whose every component's deflection tends to 0 at its centre
// (no point mass, no profile whose deflection stays finite or diverges there, no multipole
// term), with an external shear below 1 - (the convergence of its mass sheets), the lens
// map has degree one: over all images of a source the signs of the magnification sum to 1
// (minima + maxima - saddles = 1). A list that breaks it has lost an image (a lone one: a
// pair of opposite parities lost together keeps the sum).
//
// Whether the model is such a lens is decided when it is loaded (record_count_rule); the
// check after each point search is then a sum of signs. Only a list that breaks it costs
// more: when the rule applies to the search too (every image on the grid, no omitcore, no
// seeing, no clump population, no tile near the source left out under omitcrit), the search
// looks further, on fine polar meshes about the components' centres (their lens values made
// once per model, at the first list that needs them) and about the listed images whose
// parity is in excess, and adds every image it finds there. A list it cannot close is
// named in a WARNING, once per command (RepeatedMessage), with what to set: a galaxy grid
// or a smaller gridhi1.
#pragma once

#include "numeric/alloc.h"

// Decides, from the loaded model, whether its images obey the count rule (the model load
// calls it after the component table is filled).
void record_count_rule();

// After a point search: n images in list (rows 1..n, columns as images.h) of the source at
// (u, v). Where the list breaks the rule, images found by looking further are appended,
// and a list still breaking it is warned of.
void check_image_count(int& n, Mat& list, double u, double v);
