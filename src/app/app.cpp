#include "app/app.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/quit_signals.h"
#include "logger.h"

namespace sonvik::app {

namespace {

const logger::Target LOG{"sonvik::app"};

QIcon tray_icon_image() {
    QPixmap pixmap(44, 44);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(30, 30, 30));
    painter.drawRoundedRect(QRectF(15, 4, 14, 24), 7, 7);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(30, 30, 30), 3));
    painter.drawArc(QRectF(9, 10, 26, 24), 200 * 16, 140 * 16);
    painter.drawLine(22, 34, 22, 40);
    return QIcon(pixmap);
}

void start_up(QApplication& application) {
    auto* tray = new QSystemTrayIcon(tray_icon_image(), &application);
    tray->setToolTip(QStringLiteral("Sonvik — 语音输入工具"));
    auto* menu = new QMenu();
    QObject::connect(&application, &QObject::destroyed, menu, [menu] { delete menu; });
    QAction* quit_action = menu->addAction(QStringLiteral("退出 Sonvik"));
    QObject::connect(quit_action, &QAction::triggered, &application, [] { quit(); });
    tray->setContextMenu(menu);
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        LOG.warn("没有可用的系统托盘，托盘图标暂时无法显示");
    tray->show();
    LOG.info("系统托盘图标已创建");
}

}  // namespace

std::unique_ptr<QApplication> create_application(int& argc, char** argv) {
    auto application = std::make_unique<QApplication>(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sonvik"));
    QApplication::setApplicationVersion(QStringLiteral(SONVIK_VERSION));
    // The program lives in the tray; closing its last window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    install_quit_signal_handlers();
    return application;
}

int run(QApplication& application) {
    QTimer::singleShot(0, &application, [&application] { start_up(application); });
    return application.exec();
}

void quit() {
    LOG.info("Sonvik 正在退出");
    logger::flush();
    QCoreApplication::quit();
}

}  // namespace sonvik::app
