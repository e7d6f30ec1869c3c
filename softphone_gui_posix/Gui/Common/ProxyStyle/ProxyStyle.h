// The application's style: the platform's default style, with the current text of non-editable
// combo boxes and the captions of push buttons that ask for it cut to their room
// (ElidedLabel/TextEliders.h), and tool-bar extension buttons 30 pixels wide. NoDefaultFocusStyle
// is the same without focus rectangles, for when the accessibility overlay marks the focus.
// Installed by the desktop application when its application object is made.
//
// Thread: the GUI thread.
#pragma once

#include <QProxyStyle>

class ProxyStyle : public QProxyStyle {
    Q_OBJECT
public:
    ProxyStyle();

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget = nullptr) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
};

namespace Rurezizer::Accessibility {

class NoDefaultFocusStyle : public ProxyStyle {
    Q_OBJECT
public:
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
};

} // namespace Rurezizer::Accessibility
