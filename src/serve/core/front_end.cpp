#include "serve/core/front_end.h"

void stop_front_end(FrontEndHolder& front_end)
{
    if (front_end)
        front_end->stop();
}

void stop_front_ends(FrontEnds& front_ends)
{
    for (FrontEndHolder& front_end : front_ends)
        stop_front_end(front_end);
}

std::string front_end_query_lines(const FrontEnds& front_ends)
{
    std::string lines;
    for (const FrontEndHolder& front_end : front_ends) {
        if (front_end)
            lines.append(front_end->query_lines());
    }
    return lines;
}

bool front_ends_settled(const FrontEnds& front_ends)
{
    for (const FrontEndHolder& front_end : front_ends) {
        if (front_end && !front_end->settled())
            return false;
    }
    return true;
}
