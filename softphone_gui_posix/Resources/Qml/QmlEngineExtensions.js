.pragma library

function krelTr(translationId, args, count) {
    if (args === undefined)
        args = [];
    if (!Array.isArray(args))
        args = [args];
    if (typeof count !== "number")
        return qmlEngine.krelTr(translationId, args);
    return qmlEngine.krelTr(translationId, args, count);
}

function krelInfo(value) {
    qmlEngine.krelInfo(value);
}

function krelWarning(value) {
    qmlEngine.krelWarning(value);
}

function krelError(value) {
    qmlEngine.krelError(value);
}

function krelDebug(value) {
    qmlEngine.krelDebug(value);
}

function pt(value) {
    return value * qmlEngine.fontScaleFactor;
}

Array.fromQmlList = function (list) {
    var result = [];
    for (var i = 0; i < list.length; ++i)
        result.push(list[i]);
    return result;
};

Array.fromQtModel = function (model) {
    var result = [];
    if (!model)
        return result;
    var count = 0;
    if (typeof model.rowCount === "function")
        count = model.rowCount();
    else if (model.count !== undefined)
        count = model.count;
    for (var row = 0; row < count; ++row) {
        if (typeof model.get === "function") {
            result.push(model.get(row));
        } else if (typeof model.index === "function") {
            var element = {};
            var roles = typeof model.roleNames === "function" ? model.roleNames() : {};
            for (var role in roles) {
                var bytes = roles[role];
                var name = typeof bytes === "string" ? bytes : String.fromCharCode.apply(null, bytes);
                element[name] = model.data(model.index(row, 0), Number(role));
            }
            result.push(element);
        } else if (typeof model.data === "function") {
            result.push(model.data(row));
        } else {
            result.push(model[row]);
        }
    }
    return result;
};

console.log("QmlEngineExtensions.js loaded");
