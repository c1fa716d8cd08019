#include "host/tags/tag_index.h"

#include <algorithm>
#include <tuple>

quint64 ElementKey(int station, const RegisterType &type, int element)
{
    return (static_cast<quint64>(static_cast<quint32>(station)) << 40)
        | (static_cast<quint64>(RegisterTypeIndex(type)) << 32)
        | static_cast<quint64>(static_cast<quint32>(element));
}

QList<Item> ElementRuns(std::vector<ElementRef> elements)
{
    const auto order = [](const ElementRef &a, const ElementRef &b) {
        return std::make_tuple(a.station, RegisterTypeIndex(*a.type), a.element)
            < std::make_tuple(b.station, RegisterTypeIndex(*b.type), b.element);
    };
    const auto same = [](const ElementRef &a, const ElementRef &b) {
        return a.station == b.station && a.type == b.type && a.element == b.element;
    };
    std::sort(elements.begin(), elements.end(), order);
    elements.erase(std::unique(elements.begin(), elements.end(), same), elements.end());
    QList<Item> out;
    for (size_t i = 0; i < elements.size();) {
        const ElementRef &first = elements[i];
        const RegisterType &type = *first.type;
        size_t j = i + 1;
        while (j < elements.size() && j - i < kMaxRunElements
               && elements[j].station == first.station && elements[j].type == first.type
               && elements[j].element == first.element + static_cast<int>(j - i)
               && !(type.boundary != 0 && elements[j].element == type.boundary))
            ++j;
        Item run;
        run.type = &type;
        run.station = first.station;
        run.stationWritten = first.stationWritten;
        run.start = first.element;
        run.count = static_cast<int>(j - i);
        run.text = run.count == 1 ? run.ElementName(0)
                                  : QStringLiteral("%1:%2").arg(run.ElementName(0)).arg(run.count);
        out.append(run);
        i = j;
    }
    return out;
}
