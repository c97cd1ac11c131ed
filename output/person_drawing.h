// One tracked person on one stream's overlay.
//
// Takes: the person's latest finding (skeleton, footing, activity and the
//        history's averages and expected positions), the stream's kind and
//        line width, the mapping of the stream (RenderingContext), and the
//        developer mode flag g_IsDevMode.
// Gives: the stick figure coloured by footing and activity, the head circle,
//        the velocity line and hip marker; on the anonymized stream the
//        checkered box over the person; in developer mode the box outline,
//        the angle label and the markers of the history.
#pragma once

#include "output/drawing_primitives.h"
#include "output/stream_classification.h"

class one_find;

void drawPerson(const RenderingContext& ctx, const one_find& f, StreamType type, int lineWidth);
