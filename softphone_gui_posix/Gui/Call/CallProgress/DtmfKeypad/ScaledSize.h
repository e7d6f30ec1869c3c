// Sizes that follow the height of the screen a call widget is on. A screen of 1080 pixels or more is
// large, one below 720 small, anything between medium. A widget keeps its base size (the large one)
// and one factor each for the medium and small screens; every scaled dimension is rounded half away
// from zero, so that 100 x 56 at 2/3 gives 67 x 37.
//
// Thread: plain values.
#pragma once

#include <QSize>

#include <cmath>

enum class ScreenHeightClass { Small, Medium, Large };

constexpr ScreenHeightClass screenHeightClass(int screenHeight) noexcept {
    if (screenHeight >= 1080)
        return ScreenHeightClass::Large;
    if (screenHeight >= 720)
        return ScreenHeightClass::Medium;
    return ScreenHeightClass::Small;
}

inline int scaledDimension(int base, double factor) {
    return static_cast<int>(std::lround(static_cast<double>(base) * factor));
}

class ScaledInt {
public:
    ScaledInt(int base, double mediumFactor, double smallFactor)
        : _large(base), _medium(scaledDimension(base, mediumFactor)),
          _small(scaledDimension(base, smallFactor)) {}

    int forScreenHeight(int screenHeight) const noexcept {
        switch (screenHeightClass(screenHeight)) {
        case ScreenHeightClass::Large:
            return _large;
        case ScreenHeightClass::Medium:
            return _medium;
        case ScreenHeightClass::Small:
            break;
        }
        return _small;
    }

private:
    int _large;
    int _medium;
    int _small;
};

class ScaledSize {
public:
    ScaledSize(QSize base, double mediumFactor, double smallFactor)
        : _width(base.width(), mediumFactor, smallFactor), _height(base.height(), mediumFactor, smallFactor) {
    }

    QSize forScreenHeight(int screenHeight) const noexcept {
        return {_width.forScreenHeight(screenHeight), _height.forScreenHeight(screenHeight)};
    }

private:
    ScaledInt _width;
    ScaledInt _height;
};
