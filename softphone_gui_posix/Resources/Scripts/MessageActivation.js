// The messaging activation page's bridge to the program: the page posts true on port2 of
// window.Tarvento.messageChannel when activation is done; the value goes to the native mediator as
// JSON text once the web channel is ready (a post before that finds no native object and is lost).
new QWebChannel(qt.webChannelTransport, function (channel) {
    window.Tarvento.native = channel.objects.messageActivationMediator;
});
window.Tarvento = { messageChannel: new MessageChannel() };
window.Tarvento.messageChannel.port1.onmessage = function (event) {
    window.Tarvento.native.onMessageActivationStateChanged(JSON.stringify(event.data));
};
