// Identifiers of the program's resources, shared by Installer.rc and the code.
#pragma once

// Dialogs
#define IDD_EULA 101
#define IDD_DIRECTX 102
#define IDD_FOLDER 103
#define IDD_DISC 104
#define IDD_PROGRESS 105
#define IDD_MESSAGE_LIST 106
#define IDD_PROGRESS_SKINNED 107
#define IDD_MESSAGE_LIST_SKINNED 108

// Severity bitmaps: information, warning, error; plain, then skinned
#define IDB_SEVERITY_INFO 120
#define IDB_SEVERITY_WARNING 121
#define IDB_SEVERITY_ERROR 122
#define IDB_SEVERITY_INFO_SKINNED 170
#define IDB_SEVERITY_WARNING_SKINNED 171
#define IDB_SEVERITY_ERROR_SKINNED 172

// The installer's icon: the first icon group, which the shell shows and
// ExtractIconEx takes as icon 0.
#define IDI_INSTALLER 1
// The skinned frames' caption icon (16 x 16); above IDI_INSTALLER, so the
// installer's icon stays the first.
#define IDI_SKIN_CAPTION 174

// Controls
#define IDC_FIRST_BUTTON 1004
#define IDC_SECOND_BUTTON 1005
#define IDC_THIRD_BUTTON 1011
#define IDC_DISC_TEXT 1016
#define IDC_SPACE_AVAILABLE 1017
#define IDC_SPACE_REQUIRED 1018
#define IDC_SPACE_AVAILABLE_LABEL 1019
#define IDC_SPACE_REQUIRED_LABEL 1020
#define IDC_FOLDER_TREE 1021
#define IDC_PROGRESS_BAR 1022
#define IDC_PROGRESS_BAR_HIDDEN 1023
#define IDC_STATUS_TEXT 1024
#define IDC_DIRECTX_TEXT 1025
#define IDC_HEADER_TEXT 1026
#define IDC_FOLDER_EDIT 1028
#define IDC_FOLDER_HEADER 1029
#define IDC_MESSAGE_TEXT 1032
#define IDC_DESKTOP_SHORTCUT 1042
#define IDC_RESTORE_DEFAULT 1045
#define IDC_EULA_HINT 1046
#define IDC_DISC_ICON 1048
#define IDC_NOTES_VIEW 1067
#define IDC_EULA_BUTTONS 1070
#define IDC_SKIN_SCROLL 1094
