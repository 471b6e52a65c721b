#include "core/log/internal/TimeText.h"

#include <cstdio>

#include "core/system/Time.h"

namespace zntv::log::internal {

void FormatTimeText(int64_t coreTime, char (&out)[kTimeTextLength + 1]) {
    Corvanth::Time::Calendar fields{};
    Corvanth::Time::ToCalendar(coreTime, &fields);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06d", fields.year, fields.month,
                  fields.day, fields.hour, fields.minute, fields.second, fields.nanosecond / 1000);
    for (int i = 0; i < kTimeTextLength; ++i)
        out[i] = text[i];
    out[kTimeTextLength] = '\0';
}

}  // namespace zntv::log::internal
